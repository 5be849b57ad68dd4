#pragma once
// Value objects of the option registry: each one reads its text into a variable owned by the
// program (so the program reads its settings from its own variables) and gives the variable's
// text form back for the usage listing and the configuration snapshot.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/error.h"

namespace zurid::config {

class Value {
 public:
  virtual ~Value() = default;
  // Assigns from text. A failed numeric or bool assignment leaves the variable at zero.
  virtual util::Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Bool options may be given on the command line without a value.
  virtual bool IsBoolFlag() const { return false; }
};

// Text parsers of the registry, with the error texts operators see in the log
// (`strconv.ParseInt: parsing "x": invalid syntax` and its siblings).
util::Result<bool> ParseBool(std::string_view s);
// With base 0: decimal, or hexadecimal after "0x"/"0X", or octal after a leading "0"; with
// base 10: decimal only. ParseInt takes an optional sign. bits limits the range (32 or 64).
util::Result<int64_t> ParseInt(std::string_view s, int bits = 64, int base = 0);
util::Result<uint64_t> ParseUint(std::string_view s, int bits = 64, int base = 0);
util::Result<double> ParseFloat(std::string_view s);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  util::Result<void> Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

template <class T>
class IntValue final : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  util::Result<void> Set(std::string_view text) override {
    auto r = ParseInt(text, sizeof(T) * 8);
    *p_ = r ? static_cast<T>(*r) : T{};
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

template <class T>
class UintValue final : public Value {
 public:
  explicit UintValue(T* p) : p_(p) {}
  util::Result<void> Set(std::string_view text) override {
    auto r = ParseUint(text, sizeof(T) * 8);
    *p_ = r ? static_cast<T>(*r) : T{};
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  util::Result<void> Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(util::Duration* p) : p_(p) {}
  util::Result<void> Set(std::string_view text) override;
  // "1h0m0s", "5s", "300ms"; zero prints "0".
  std::string String() const override;

 private:
  util::Duration* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  util::Result<void> Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// A choice among fixed words. Only an exact (case-sensitive) word of the set is accepted.
class StringChoose final : public Value {
 public:
  StringChoose() = default;
  util::Result<void> Set(std::string_view text) override;
  std::string String() const override { return choice; }
  bool Is(std::string_view word) const { return choice == word; }

  std::vector<std::string> options;  // allowed words, the default first
  std::string choice;
};

// The default word and the other allowed words; the default becomes the choice.
StringChoose NewStringChoose(std::string def, const std::vector<std::string>& words);

// A comma-separated list of words. Empty pieces are dropped (spaces are kept as they are); a
// text that leaves no words fails with "empty list".
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items(std::move(items)) {}
  util::Result<void> Set(std::string_view text) override;
  std::string String() const override;

  std::vector<std::string> items;
};

}  // namespace zurid::config
