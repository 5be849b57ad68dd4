#pragma once
// Reader for the self-describing binary stream (encoding/gob) that peers write: it learns the
// record types from the stream's own definitions and returns each record value with its
// fields by name. Only records whose fields are of the basic kinds (booleans, integers,
// floats, strings, bytes) can be read; anything else is an error, never a guess. Input comes
// from a peer: every length is checked against what is left and against a message bound.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace zurid::util::gob {

// One field value as read: unsigned, signed, float, or text/bytes (bool reads as unsigned).
using FieldValue = std::variant<uint64_t, int64_t, double, std::string>;

struct Record {
  std::string typeName;
  std::map<std::string, FieldValue, std::less<>> fields;  // fields present (non-zero) only

  uint64_t Uint(std::string_view name) const;            // 0 when absent or not a number
  std::string_view String(std::string_view name) const;  // "" when absent or not a text
};

class Decoder {
 public:
  // Reads up to n bytes into buf; returns 0 at the end of the stream.
  using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
  static constexpr std::size_t kMaxMessage = 1 << 20;

  explicit Decoder(ReadFn read) : read_(std::move(read)) {}

  // The next record value, after the type definitions before it. An end of stream between
  // messages is the error "EOF"; inside a message "unexpected EOF".
  Result<Record> Next();

  // Decodes from a buffer instead of a reader (tests, fuzzing).
  static Decoder FromBytes(std::string_view data);

 private:
  struct DefinedField {
    std::string name;
    int64_t id;
  };
  struct TypeDef {
    bool isStruct = false;
    std::string name;
    std::vector<DefinedField> fields;
  };

  Result<bool> fill(std::size_t n);  // false at a clean end of stream before any byte
  Result<void> defineType(int64_t id, std::string_view payload);
  Result<Record> decodeValue(int64_t id, std::string_view payload) const;

  ReadFn read_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::map<int64_t, TypeDef> types_;
};

}  // namespace zurid::util::gob
