#pragma once
// Stand-in for util/error.h in the config fuzz target only. Clang 14 cannot instantiate
// std::expected for types with non-trivial destructors (it picks the defaulted destructor that
// GCC 12's header constrains away), and without the concepts level that header declares
// nothing, so this target gets a small Result with the same surface and std::unexpected.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#ifndef __cpp_lib_expected
namespace std {
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const { return e_; }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;
}  // namespace std
#endif

namespace zurid::util {

struct Error {
  std::string msg;
  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  const std::string& what() const { return msg; }
  bool operator==(const Error&) const = default;
};

template <class T>
class Result {
 public:
  Result(const T& v) : val_(v) {}
  Result(T&& v) : val_(std::move(v)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::unexpected<Error>> &&
           !std::is_same_v<std::remove_cvref_t<U>, T>) Result(U&& u)
      : val_(T(std::forward<U>(u))) {}
  Result(const std::unexpected<Error>& e) : err_(e.error()), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& operator*() { return val_; }
  const T& operator*() const { return val_; }
  T* operator->() { return &val_; }
  const T* operator->() const { return &val_; }
  const T& value() const { return val_; }
  const Error& error() const { return err_; }
  template <class U>
  T value_or(U&& d) const {
    return ok_ ? val_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  T val_{};
  Error err_;
  bool ok_ = true;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(const std::unexpected<Error>& e) : err_(e.error()), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace zurid::util
