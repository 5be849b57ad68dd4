/*
 * Forms log lines and hands them to a replaceable sink: a descriptor, a log file, the system log
 * or a test's memory. A message call's text gets its level tag in vwrite or writeOperands, then
 * goes to the one LineWriter, which takes its lock, reads the clock, adds the date and passes the
 * line to the sink. A line the sink refuses is counted, and the count is reported through the same
 * sink later. The level and the source prefix are atomics read without a lock; the sink, the clock
 * and the loss count belong to the writer's mutex.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/error.h"

namespace zurid::log {

namespace {

// Indexed directly by level, so the order must match enum Level; LevelName clamps before it looks
// here.
constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                            "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

// Keeps the level and the source prefix a matching pair when two threads set the level. Readers
// don't take it and may briefly see one changed before the other.
std::mutex levelMutex;
std::atomic<int> pidOverride{0};

int shownPid() {
  int p = pidOverride.load(std::memory_order_relaxed);
  return p != 0 ? p : static_cast<int>(::getpid());
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class DescriptorSink final : public Sink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  util::Result<void> Write(const LogLine& line) override {
    std::string_view s = line.text;
    while (!s.empty()) {
      // write(2) may take only part of the line: if 50 of 120 bytes go out, the loop continues
      // with the other 70.
      ssize_t w = ::write(fd_, s.data(), s.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return util::Fail(util::ErrnoText(errno));
      }
      s.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }

 private:
  // Borrowed: the sink doesn't close it, so it must stay open while the sink is in use.
  int fd_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<logfile::LogFileWriter> w) : w_(std::move(w)) {}
  util::Result<void> Write(const LogLine& line) override {
    auto r = w_->Write(line.text);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  util::Result<void> Reopen() override { return w_->Reopen(); }

 private:
  std::unique_ptr<logfile::LogFileWriter> w_;
};

int syslogPriority(int level) {
  switch (level) {
    case FATAL:
      return LOG_CRIT;
    case ERROR:
      return LOG_ERR;
    case WARN:
      return LOG_WARNING;
    case INFO:
      return LOG_INFO;
    default:
      // VERBOSE and DEBUG both become LOG_DEBUG. Level 0 can arrive here, since Enabled(0) holds
      // even when the level is DISABLED.
      return level <= DISABLED ? LOG_NOTICE : LOG_DEBUG;
  }
}

class SyslogSink final : public Sink {
 public:
  explicit SyslogSink(std::string tag) : tag_(std::move(tag)) {
    // openlog keeps the pointer: tag_ lives as long as this sink, and the sink is kept alive
    // below for the rest of the process.
    ::openlog(tag_.c_str(), LOG_NDELAY, LOG_DAEMON);
  }
  util::Result<void> Write(const LogLine& line) override {
    // The system log stamps its own time; send what follows the date, without the newline.
    std::string_view body = line.body;
    // The body is a view with no terminating zero and may contain percent signs, so it is passed
    // as an argument with its length, not as the format.
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    ::syslog(syslogPriority(line.level), "%.*s", static_cast<int>(body.size()), body.data());
    // syslog(3) returns no result, so lines sent here never enter the writer's loss count.
    return {};
  }

 private:
  std::string tag_;
};

// syslog(3) reports nothing when no system logger listens; probe the socket first so that
// the caller learns of it.
util::Result<void> probeSyslog() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(std::string("syslog: ") + util::ErrnoText(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, _PATH_LOG, sizeof(addr.sun_path) - 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once because close may overwrite errno. It also stays the reported cause when the
  // stream attempt below fails too.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    // A stream-socket logger is also acceptable to syslog(3).
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
    }
    if (rc != 0) return util::Fail(std::string("syslog: ") + _PATH_LOG + ": " + util::ErrnoText(err));
  }
  return {};
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  return kLevelNames[level];
}

// SOURCE is kept as DEBUG plus the prefix flag, so this never stores 7; whoever saves and restores
// the level must save the flag as well.
void SetLevel(int level) {
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  std::lock_guard lock(levelMutex);
  if (level == SOURCE) {
    GetOutput().SetSourcePrefix(true);
    level = DEBUG;
  } else {
    GetOutput().SetSourcePrefix(false);
  }
  detail::currentLevel.store(level, std::memory_order_relaxed);
}

void SetPid(int pid) { pidOverride.store(pid, std::memory_order_relaxed); }

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<DescriptorSink>(fd); }

// ---- LineWriter ----------------------------------------------------------------------------

LineWriter::LineWriter() : sink_(FdSink(STDERR_FILENO)), now_(util::SystemNow) {}

LineWriter& GetOutput() {
  // Never destroyed: threads may still log while the process exits.
  static LineWriter* out = new LineWriter();
  return *out;
}

// Once this returns, no write through the old sink is in progress, since writes hold the same
// lock. The new sink must not be null: writeLocked calls it unchecked. A discarded old sink is
// destroyed after the lock is released.
std::shared_ptr<Sink> LineWriter::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  std::swap(sink_, sink);
  return sink;
}

util::Result<void> LineWriter::Reopen() {
  std::lock_guard lk(mu_);
  return sink_->Reopen();
}

void LineWriter::SetClock(util::NowFn now) {
  std::lock_guard lock(mu_);
  now_ = now ? std::move(now) : util::NowFn(util::SystemNow);
}

// Does no level check, so the line goes out even when logging is DISABLED; INFO only tells the
// sink its priority.
void LineWriter::WriteLine(std::string_view text, SourceLoc loc) { WriteLevelLine(INFO, text, loc); }

void LineWriter::WriteLevelLine(int level, std::string_view text, const SourceLoc& loc) {
  // The mutex is not recursive: a clock or sink that logged from inside this call would deadlock.
  std::lock_guard lock(mu_);
  const util::Time t = now_();
  // While lines are lost, their count goes out once a minute (it may fit where they did not),
  // and at once when a line gets through again.
  if (lost_ > 0 && t >= nextReport_) reportLostLocked(loc, t);
  // Example, with no loss reported before: a line fails at second 0, so lost_ is 1. At second 1 a
  // report is tried and fails, the next try is set for second 61, and the line fails too, so lost_
  // is 2. At second 30 a line gets through and the report of 2 lost lines follows it directly.
  if (!writeLocked(level, text, loc, t)) {
    ++lost_;
  } else if (lost_ > 0) {
    reportLostLocked(loc, t);
  }
}

// The caller holds mu_, so this uses writeLocked; WriteLevelLine would lock again. The next time
// is set before the attempt, so a failed report also waits a minute.
void LineWriter::reportLostLocked(const SourceLoc& loc, util::Time t) {
  nextReport_ = t + std::chrono::minutes(1);
  const std::string head = CurrentLevel() >= INFO ? fmt::format("[{}] pid[{}] ", LevelName(WARN), shownPid())
                                                  : fmt::format("[{}] ", LevelName(WARN));
  // The count is cleared only when the report itself was written; otherwise it keeps growing until
  // one succeeds.
  if (writeLocked(WARN, fmt::format("{}log: {} lines could not be written: {}", head, lost_, lostWhy_), loc,
                  t))
    lost_ = 0;
}

bool LineWriter::writeLocked(int level, std::string_view text, const SourceLoc& loc, util::Time t) {
  fmt::memory_buffer buf;
  auto since = t.time_since_epoch();
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(since).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  fmt::format_to(fmt::appender(buf), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // With a four-digit year the date takes 20 bytes, so body starts at byte 20 and still includes
  // the file:line prefix, if any.
  size_t dateLen = buf.size();
  if (source_.load(std::memory_order_relaxed)) {
    fmt::format_to(fmt::appender(buf), "{}:{}: ", baseName(loc.file_name()), loc.line());
  }
  buf.append(text);
  if (buf.size() == 0 || buf.data()[buf.size() - 1] != '\n') buf.push_back('\n');
  // Both views point into buf, which ends with this call; a sink that keeps the line must copy it.
  std::string_view whole(buf.data(), buf.size());
  // A failed write loses the line; logging goes on, and the loss is counted.
  auto r = sink_->Write(LogLine{level, whole, whole.substr(dateLen)});
  if (!r) lostWhy_ = r.error().msg;
  return r.has_value();
}

// ---- Message forming ------------------------------------------------------------------------

namespace detail {

namespace {
// "[LEVEL] pid[N] " at INFO and above, "[LEVEL] " below.
void startMessage(fmt::memory_buffer& buf, int level) {
  // The logger's current level decides, not the message's: a warning reads "[WARN] pid[12] " at
  // INFO but "[WARN] " when the level is WARN.
  if (CurrentLevel() >= INFO) {
    fmt::format_to(fmt::appender(buf), "[{}] pid[{}] ", LevelName(level), shownPid());
  } else {
    fmt::format_to(fmt::appender(buf), "[{}] ", LevelName(level));
  }
}
}  // namespace

void vwrite(int level, const SourceLoc& loc, fmt::string_view fmtStr, fmt::format_args args) {
  fmt::memory_buffer buf;
  startMessage(buf, level);
  // Marks the end of the tag, so that output formatted before an exception can be cut off without
  // losing the tag.
  size_t head = buf.size();
  try {
    fmt::vformat_to(fmt::appender(buf), fmtStr, args);
  } catch (const fmt::format_error& e) {
    // Only runtime format strings get here; keep the text rather than lose the line.
    buf.resize(head);
    fmt::format_to(fmt::appender(buf), "{} (bad format: {})", std::string_view(fmtStr.data(), fmtStr.size()),
                   e.what());
  }
  GetOutput().WriteLevelLine(level, std::string_view(buf.data(), buf.size()), loc);
}

// Needs at least one operand, because the call site is taken from ops[0].
void writeOperands(int level, const Operand* ops, size_t n, bool ln) {
  fmt::memory_buffer buf;
  startMessage(buf, level);
  for (size_t i = 0; i < n; ++i) {
    // Operands "n=", 3, 4, "x" give "n=3 4x" without ln, as only 3 and 4 are neighbouring
    // non-strings, and "n= 3 4 x" with it.
    if (i > 0 && (ln || (!ops[i - 1].IsString() && !ops[i].IsString()))) buf.push_back(' ');
    ops[i].AppendTo(buf);
  }
  if (ln) buf.push_back('\n');
  GetOutput().WriteLevelLine(level, std::string_view(buf.data(), buf.size()), ops[0].Loc());
}

void exitFatal() {
  // Every sink writes unbuffered; flush stdio for anything else the process printed. _Exit
  // skips static destructors, which other threads may still be using.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail

// ---- Sinks chosen at start-up ---------------------------------------------------------------

util::Result<void> UseLogfile(const std::string& path, Options opts) {
  auto w = logfile::New(path, opts);
  if (!w) return std::unexpected(w.error());
  GetOutput().SetSink(std::make_shared<FileSink>(std::move(*w)));
  return {};
}

util::Result<void> UseSyslog(const std::string& tag) {
  if (auto r = probeSyslog(); !r) return r;
  static std::mutex mu;
  static std::shared_ptr<Sink> keep;  // openlog holds the tag pointer for the process lifetime
  std::lock_guard lock(mu);
  // The new sink's openlog runs before the assignment releases the old one, so the system logger
  // doesn't hold a pointer to a freed tag.
  keep = std::make_shared<SyslogSink>(tag);
  GetOutput().SetSink(keep);
  return {};
}

// ---- ScopedCapture --------------------------------------------------------------------------

struct ScopedCapture::Mem final : Sink {
  // Writes come in under the line writer's lock, but Lines, Count and Clear don't take that one,
  // so the vector has its own.
  mutable std::mutex mu;
  std::vector<std::string> lines;
  util::Result<void> Write(const LogLine& line) override {
    std::string_view s = line.text;
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    std::lock_guard lock(mu);
    lines.emplace_back(s);
    return {};
  }
};

ScopedCapture::ScopedCapture() : mem_(std::make_shared<Mem>()) { prev_ = GetOutput().SetSink(mem_); }

// The delegated constructor has already switched the sink. A prevLevel_ of 0 or more tells the
// destructor to restore the level; without this constructor it stays -1.
ScopedCapture::ScopedCapture(int level) : ScopedCapture() {
  prevLevel_ = CurrentLevel();
  prevSource_ = GetOutput().SourcePrefix();
  SetLevel(level);
}

ScopedCapture::~ScopedCapture() {
  // A previous SOURCE was saved as 6 with the prefix on; passing 6 back would turn the prefix off,
  // so SOURCE is passed instead.
  if (prevLevel_ >= 0) SetLevel(prevSource_ ? SOURCE : prevLevel_);
  // Each capture puts back the sink it found, so nested captures must end in reverse order.
  GetOutput().SetSink(prev_);
}

std::vector<std::string> ScopedCapture::Lines() const {
  std::lock_guard lock(mem_->mu);
  return mem_->lines;
}

bool ScopedCapture::Contains(std::string_view needle) const { return Count(needle) > 0; }

size_t ScopedCapture::Count(std::string_view needle) const {
  std::lock_guard lock(mem_->mu);
  size_t n = 0;
  // Counts lines, not occurrences: "a" in the line "aaa" adds 1. An empty needle matches every
  // line.
  for (const auto& l : mem_->lines) n += l.find(needle) != std::string::npos;
  return n;
}

void ScopedCapture::Clear() {
  std::lock_guard lock(mem_->mu);
  mem_->lines.clear();
}

}  // namespace zurid::log
