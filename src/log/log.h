#pragma once
// The process-wide levelled logger.
//
// Every call checks the level first and returns before any formatting when the level is
// off, so disabled calls on hot paths cost one relaxed atomic load. Enabled calls format
// into a stack buffer and hand the text to the line writer, which prefixes date and time
// (and file:line at SOURCE level) and writes the whole line with one write(2) under its
// lock, so lines from different threads never interleave.
//
//   log::Printf("listening on {}", addr);          // INFO, fmt-style
//   log::Warn("can't open ", path, ": ", err);      // plain: operands joined
//   log::Debugln("state", a, b);                    // operands separated by spaces
//   if (log::Enabled(log::DEBUG)) { ... }           // guard costly argument building
#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>  // IWYU pragma: keep
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "log/logfile.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::log {

// Where a log call was written. Compilers whose library lacks std::source_location get the
// same call-site capture from the builtins it is made of.
#ifdef __cpp_lib_source_location
using SourceLoc = std::source_location;
#else
struct SourceLoc {
  static constexpr SourceLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceLoc l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

enum Level : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7
};

// "DISABLED", "FATAL", ... ; numbers outside 0..7 are clamped.
std::string_view LevelName(int level);

namespace detail {
inline std::atomic<int> currentLevel{INFO};
}  // namespace detail

// Clamps to 0..7. Level 7 turns on the file:line prefix and stores 6; any other level turns
// the prefix off.
void SetLevel(int level);
inline int CurrentLevel() { return detail::currentLevel.load(std::memory_order_relaxed); }
inline bool Enabled(int level) { return CurrentLevel() >= level; }

// ---- Output sinks and the line writer -------------------------------------------------

// One formed line as the sink receives it. `text` is the whole line with its newline;
// `body` is the part after the date prefix (for sinks that stamp time themselves).
struct LogLine {
  int level;
  std::string_view text;
  std::string_view body;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual util::Result<void> Write(const LogLine& line) = 0;
  // Reopens what the sink writes to (a file renamed by log rotation); nothing for most sinks.
  virtual util::Result<void> Reopen() { return {}; }
};

// Writes whole lines to a file descriptor (standard error by default).
std::shared_ptr<Sink> FdSink(int fd);

// The line writer: prepends "YYYY/MM/DD HH:MM:SS " (local time) and, with the source flag,
// "file.cc:123: ", appends a newline unless present, and writes the line in one piece
// while holding its lock.
class LineWriter {
 public:
  LineWriter();
  // A complete line from outside the logger (no level tag added).
  void WriteLine(std::string_view text, SourceLoc loc = SourceLoc::current());
  // A line at a level (used by the message calls; the level picks the system-log priority).
  void WriteLevelLine(int level, std::string_view text, const SourceLoc& loc);

  // Reopens the sink's file, between two lines.
  util::Result<void> Reopen();
  // Swaps the sink; returns the previous one (which is not closed).
  std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
  void SetSourcePrefix(bool on) { source_.store(on, std::memory_order_relaxed); }
  bool SourcePrefix() const { return source_.load(std::memory_order_relaxed); }

  // Test hook: the clock for the date prefix (nullptr restores the system clock).
  void SetClock(util::NowFn now);

 private:
  bool writeLocked(int level, std::string_view text, const SourceLoc& loc, util::Time t);
  void reportLostLocked(const SourceLoc& loc, util::Time t);

  std::mutex mu_;
  std::shared_ptr<Sink> sink_;
  util::NowFn now_;
  std::atomic<bool> source_{false};
  // Lines the sink refused (a full disk): counted, and reported at WARN through the sink itself
  // at most once a minute, so the gap shows in the log once it can be written again.
  uint64_t lost_ = 0;
  std::string lostWhy_;
  util::Time nextReport_{};
};

LineWriter& GetOutput();

// Test hook: the process id shown in lines (0 restores the real one).
void SetPid(int pid);

// Switches the sink to the rotating log file at `path`. On failure the logger is unchanged.
util::Result<void> UseLogfile(const std::string& path, Options opts = {});
// Reopens the log file (after log rotation renamed it); nothing for the other sinks.
inline util::Result<void> Reopen() { return GetOutput().Reopen(); }
// Switches the sink to the system log under `tag`.
util::Result<void> UseSyslog(const std::string& tag);

// Copies lines read from `fd` into the log at `level`, each prefixed by `prefix` and two spaces
// (when the prefix is not empty), until the end of the stream, six read errors in a row or a
// stop request. The fd is not closed.
void CopyStream(int level, int fd, std::string prefix, std::stop_token stop);
// CopyStream on a thread of its own (stopped and joined when the thread object goes).
std::jthread WriteStream(int level, int fd, std::string prefix);

// ---- Capture for tests ------------------------------------------------------------------

// Redirects the line writer to memory for its lifetime; restores the previous sink (and the
// level, when one was given) on destruction. Lines are kept without their trailing newline.
class ScopedCapture {
 public:
  ScopedCapture();
  explicit ScopedCapture(int level);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some captured line contains `needle`.
  bool Contains(std::string_view needle) const;
  // Number of captured lines containing `needle`.
  size_t Count(std::string_view needle) const;
  void Clear();

 private:
  struct Mem;
  std::shared_ptr<Mem> mem_;
  std::shared_ptr<Sink> prev_;
  int prevLevel_ = -1;
  bool prevSource_ = false;
};

// ---- Formatting machinery -----------------------------------------------------------------

// A format string that also records where the call was written. Built implicitly from a
// literal (checked at compile time) or from fmt::runtime(s).
template <class... Args>
struct BasicFormatLoc {
  fmt::format_string<Args...> str;
  SourceLoc loc;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatLoc(const S& s, SourceLoc l = SourceLoc::current()) : str(s), loc(l) {}
  BasicFormatLoc(fmt::basic_runtime<char> r, SourceLoc l = SourceLoc::current()) : str(r), loc(l) {}
};
template <class... Args>
using FormatLoc = BasicFormatLoc<std::type_identity_t<Args>...>;

// One operand of a plain or "ln" call, type-erased so that the joining code lives out of
// line. The first operand also records the call site.
class Operand {
 public:
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Operand>)
      Operand(const T& v, SourceLoc l = SourceLoc::current())
      : ptr_(&v), fn_(&formatOne<T>), isString_(isStringType<T>()), loc_(l) {}

  void AppendTo(fmt::memory_buffer& out) const { fn_(out, ptr_); }
  bool IsString() const { return isString_; }
  const SourceLoc& Loc() const { return loc_; }

 private:
  template <class T>
  static constexpr bool isStringType() {
    using U = std::remove_cvref_t<T>;
    return std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, std::nullptr_t>;
  }
  template <class T>
  static void formatOne(fmt::memory_buffer& out, const void* p) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (std::is_same_v<T, util::Error>) {
      out.append(std::string_view(v.msg));
    } else if constexpr (std::is_pointer_v<T> && isStringType<T>()) {
      std::string_view s = v ? std::string_view(v) : std::string_view("<nil>");
      out.append(s);
    } else if constexpr (isStringType<T>()) {
      out.append(std::string_view(v));
    } else {
      fmt::format_to(fmt::appender(out), "{}", v);
    }
  }

  const void* ptr_;
  void (*fn_)(fmt::memory_buffer&, const void*);
  bool isString_;
  SourceLoc loc_;
};

namespace detail {
void vwrite(int level, const SourceLoc& loc, fmt::string_view fmt, fmt::format_args args);
// ln=false: a space only between two non-string operands; ln=true: always a space, and a newline.
void writeOperands(int level, const Operand* ops, size_t n, bool ln);
[[noreturn]] void exitFatal();

template <class... R>
inline void plain(int level, const Operand& first, bool ln, const R&... rest) {
  const Operand ops[] = {first, Operand(rest)...};
  writeOperands(level, ops, sizeof...(R) + 1, ln);
}
}  // namespace detail

// ---- The message calls ----------------------------------------------------------------------

#define ZURID_LOG_DEFINE_FORMS(Name, LEVEL)                              \
  template <class... Args>                                               \
  inline void Name##f(FormatLoc<Args...> f, Args&&... args) {            \
    if (!Enabled(LEVEL)) return;                                         \
    detail::vwrite(LEVEL, f.loc, f.str, fmt::make_format_args(args...)); \
  }                                                                      \
  template <class... R>                                                  \
  inline void Name(const Operand& first, const R&... rest) {             \
    if (!Enabled(LEVEL)) return;                                         \
    detail::plain(LEVEL, first, false, rest...);                         \
  }                                                                      \
  template <class... R>                                                  \
  inline void Name##ln(const Operand& first, const R&... rest) {         \
    if (!Enabled(LEVEL)) return;                                         \
    detail::plain(LEVEL, first, true, rest...);                          \
  }

ZURID_LOG_DEFINE_FORMS(Debug, DEBUG)
ZURID_LOG_DEFINE_FORMS(Print, INFO)
ZURID_LOG_DEFINE_FORMS(Warn, WARN)
#undef ZURID_LOG_DEFINE_FORMS

template <class... Args>
inline void Writef(int level, FormatLoc<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  detail::vwrite(level, f.loc, f.str, fmt::make_format_args(args...));
}
template <class... R>
inline void Write(int level, const Operand& first, const R&... rest) {
  if (!Enabled(level)) return;
  detail::plain(level, first, false, rest...);
}
template <class... R>
inline void Writeln(int level, const Operand& first, const R&... rest) {
  if (!Enabled(level)) return;
  detail::plain(level, first, true, rest...);
}

// The fatal calls write their line (unless logging is disabled) and always end the process
// with exit status 1.
template <class... Args>
[[noreturn]] inline void Fatalf(FormatLoc<Args...> f, Args&&... args) {
  if (Enabled(FATAL)) detail::vwrite(FATAL, f.loc, f.str, fmt::make_format_args(args...));
  detail::exitFatal();
}
template <class... R>
[[noreturn]] inline void Fatal(const Operand& first, const R&... rest) {
  if (Enabled(FATAL)) detail::plain(FATAL, first, false, rest...);
  detail::exitFatal();
}
template <class... R>
[[noreturn]] inline void Fatalln(const Operand& first, const R&... rest) {
  if (Enabled(FATAL)) detail::plain(FATAL, first, true, rest...);
  detail::exitFatal();
}

}  // namespace zurid::log
