// Copying a stream (the process's own standard output and error under a supervisor) into
// the log, one log line per input line.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace zurid::log {

namespace {

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMaxLine = 65536;
constexpr int kMaxErrors = 5;

// Reads lines from fd. next() yields a line (without "\n" or "\r\n"), the end of the stream,
// or an error; after an error reading continues with the following line.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) { buf_.reserve(kInitialBuffer); }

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
      char chunk[kInitialBuffer];
      size_t want = std::min(sizeof chunk, kMaxLine - buf_.size());
      ssize_t n = ::read(fd_, chunk, want);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        eof_ = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
      } else {
        return {kError, std::string("read: ") + std::strerror(errno)};
      }
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool skipping_ = false;
};

void copyStream(int level, int fd, std::string prefix) {
  if (!prefix.empty()) prefix += "  ";
  lineReader reader(fd);
  int errors = 0;
  for (;;) {
    auto item = reader.next();
    switch (item.kind) {
      case lineReader::kLine:
        if (Enabled(level)) Writef(level, "{}{}", prefix, item.text);
        errors = 0;
        break;
      case lineReader::kEnd:
        return;
      case lineReader::kError:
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

std::thread WriteStream(int level, int fd, std::string prefix) {
  return std::thread(copyStream, level, fd, std::move(prefix));
}

}  // namespace zurid::log
