#include "metrics/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "util/text_forms.h"

namespace zurid::metrics {

util::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path, int64_t bufferSize) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return util::Fail(std::string("open ") + path + ": " + std::strerror(errno));
  return std::unique_ptr<QueryLog>(
      new QueryLog(fd, bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 4096));
}

QueryLog::~QueryLog() {
  std::lock_guard lk(mu_);
  (void)flushLocked();
  ::close(fd_);
}

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

util::Result<void> QueryLog::WriteRow(util::Time t, uint64_t id, std::string_view digest,
                                      std::string_view text) {
  std::lock_guard lk(mu_);
  row_.clear();
  AppendCsvField(row_, util::FormatTimeLongLocal(t));
  row_.push_back(',');
  row_.append(std::to_string(id));
  row_.push_back(',');
  AppendCsvField(row_, digest);
  row_.push_back(',');
  AppendCsvField(row_, text);
  row_.push_back('\n');
  // Like a buffered writer: what does not fit goes out first; a row larger than the buffer
  // goes straight through.
  if (buf_.size() + row_.size() > cap_) {
    if (auto r = flushLocked(); !r) return r;
  }
  buf_.append(row_);
  if (buf_.size() >= cap_) return flushLocked();
  return {};
}

util::Result<void> QueryLog::Flush() {
  std::lock_guard lk(mu_);
  return flushLocked();
}

util::Result<void> QueryLog::flushLocked() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The rows are lost rather than kept growing while the file cannot take them.
      buf_.clear();
      return util::Fail(std::string("write: ") + std::strerror(n < 0 ? errno : EIO));
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

void FlushQueryLogEverySecond(QueryLog& log, std::stop_token stop, const util::NowFn& now) {
  std::mutex mu;
  std::condition_variable_any cv;
  util::Ticker tick(std::chrono::seconds(1), now());
  std::unique_lock lk(mu);
  while (!stop.stop_requested()) {
    // The wait is on the system clock; the ticker decides when a second has passed.
    cv.wait_until(lk, stop, tick.next(), [] { return false; });
    const util::Time t = now();
    if (tick.due(t)) {
      tick.advance(t);
      (void)log.Flush();
    }
  }
  (void)log.Flush();
}

}  // namespace zurid::metrics
