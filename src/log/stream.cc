// Copying a stream (the process's own standard output and error under a supervisor) into
// the log, one log line per input line.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stop_token>

#include "log/log.h"
#include "util/error.h"

namespace zurid::log {

namespace {

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMaxLine = 65536;
constexpr int kMaxErrors = 5;

// Reads lines from fd. next() yields a line (without "\n" or "\r\n"), the end of the stream,
// or an error; after an error reading continues with the following line.
class LineReader {
 public:
  // `wake` becoming readable ends the stream early (the copier is being stopped).
  LineReader(int fd, int wake) : fd_(fd), wake_(wake) { buf_.reserve(kInitialBuffer); }

  enum Kind { kLine, kEnd, kError };
  struct Item {
    Kind kind;
    std::string text;  // the line, or the error text
  };

  Item next() {
    for (;;) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {kLine, std::move(line)};
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kMaxLine) {
        // An over-long line is reported once and dropped up to its end.
        buf_.clear();
        scanned_ = 0;
        if (!skipping_) {
          skipping_ = true;
          return {kError, "token too long"};
        }
      }
      if (eof_) {
        if (buf_.empty() || skipping_) return {kEnd, {}};
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {kLine, std::move(line)};
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, wake_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
        return {kError, std::string("poll: ") + util::ErrnoText(errno)};
      }
      if (wake_ >= 0 && (p[1].revents & POLLIN)) return {kEnd, {}};
      char chunk[kInitialBuffer];
      size_t want = std::min(sizeof chunk, kMaxLine - buf_.size());
      ssize_t n = ::read(fd_, chunk, want);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        eof_ = true;
      } else if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      } else {
        return {kError, std::string("read: ") + util::ErrnoText(errno)};
      }
    }
  }

 private:
  int fd_, wake_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool skipping_ = false;
};

void copyStream(int level, int fd, std::string prefix, const std::stop_token& stop) {
  if (!prefix.empty()) prefix += "  ";
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeWake{wake};
  // Declared after the closer, so destroyed before it: the callback, which may be running on
  // the thread that asks the stop, is over before the descriptor it writes to is closed (and
  // its number perhaps given to another file).
  const std::stop_callback onStop(stop, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  LineReader reader(fd, wake);
  int errors = 0;
  for (;;) {
    auto item = reader.next();
    switch (item.kind) {
      case LineReader::kLine:
        if (Enabled(level)) Writef(level, "{}{}", prefix, item.text);
        errors = 0;
        break;
      case LineReader::kEnd:
        return;
      case LineReader::kError:
        if (errors < kMaxErrors) {
          Writef(ERROR, "error in log stream scanner: {}", item.text);
          ++errors;
        } else {
          Writef(ERROR, "too many errors reading stream: {}", item.text);
          return;
        }
        break;
    }
  }
}

}  // namespace

std::jthread WriteStream(int level, int fd, std::string prefix) {
  return std::jthread([level, fd, prefix = std::move(prefix)](std::stop_token stop) mutable {
    copyStream(level, fd, std::move(prefix), stop);
  });
}

void CopyStream(int level, int fd, std::string prefix, std::stop_token stop) {
  copyStream(level, fd, std::move(prefix), stop);
}

}  // namespace zurid::log
