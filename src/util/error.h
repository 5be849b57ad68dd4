#pragma once
// Error values for fallible operations: the message text is what callers log or compare.
#include <expected>
#include <string>
#include <utility>

namespace zurid::util {

struct Error {
  std::string msg;
  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  const std::string& what() const { return msg; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The text of an errno value ("No such file or directory"), safe to call from any thread
// (strerror is not).
std::string ErrnoText(int err);
// The same text as it reads inside a longer message: "no such file or directory" (a leading
// acronym keeps its case).
std::string ErrnoTextLower(int err);

inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace zurid::util
