/*
 * Records a thread's call stack as raw return addresses and turns them into readable text on
 * demand. A Panic captures addresses when it is constructed and leaves the costlier symbol lookup
 * to Stack(), while CurrentStack does both at once.
 */
#include "util/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zurid::util {

namespace {

constexpr int kMaxFrames = 64;

// Not inlined, so that the frames left out are always this function and its caller.
[[gnu::noinline]] std::vector<void*> captureFrames(int skip) {
  void* buf[kMaxFrames];
  int n = backtrace(buf, kMaxFrames);
  // The clamp keeps the range valid on a short stack: with skip 0, 10 frames keep indexes 2 to 9,
  // and a single frame gives an empty list.
  int from = std::min(n, skip + 2);
  return std::vector<void*>(buf + from, buf + n);
}

// backtrace_symbols gives "object(mangled+0xoff) [0xaddr]"; show the demangled name
// where there is one.
std::string demangleFrame(const char* sym) {
  std::string s(sym);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // Names that are not mangled C++, such as main, fail to demangle and stay as they are.
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

std::string framesText(const std::vector<void*>& frames) {
  if (frames.empty()) return "";
  // The strings share the array's single malloc block, so one free releases everything; on a null
  // result the raw addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> syms(
      backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
  std::string out;
  for (size_t i = 0; i < frames.size(); i++) {
    if (!out.empty()) out += '\n';
    out += syms ? demangleFrame(syms.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

}  // namespace

Panic::Panic(const std::string& what) : std::runtime_error(what), frames_(captureFrames(0)) {}

std::string Panic::Stack() const { return framesText(frames_); }

std::string CurrentStack(int skip) { return framesText(captureFrames(skip)); }

}  // namespace zurid::util
