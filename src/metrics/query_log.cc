#include "metrics/query_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "log/log.h"
#include "util/error.h"
#include "util/text_forms.h"

namespace zurid::metrics {

namespace {
util::Result<int> openForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return util::Fail(std::string("open ") + path + ": " + util::ErrnoText(errno));
  return fd;
}
}  // namespace

util::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path, int64_t bufferSize,
                                                       util::NowFn now) {
  auto fd = openForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<QueryLog>(
      new QueryLog(*fd, path, bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 4096, std::move(now)));
}

util::Result<void> QueryLog::Reopen() {
  std::lock_guard lk(mu_);
  // The rows written so far belong to the old file; rows it did not take stay buffered and go
  // to the new one.
  auto flushed = flushLocked();
  auto fd = openForAppend(path_);
  if (!fd) return std::unexpected(fd.error());
  ::close(fd_);
  fd_ = *fd;
  return flushed;
}

QueryLog::QueryLog(int fd, std::string path, std::size_t bufferSize, util::NowFn now)
    : fd_(fd),
      path_(std::move(path)),
      cap_(bufferSize),
      keep_(std::max(bufferSize, kKeepBytes)),
      now_(std::move(now)) {}

QueryLog::~QueryLog() {
  std::lock_guard lk(mu_);
  if (!flushLocked() || failedWrites_ > 0 || droppedRows_ > 0) {
    const auto rows = static_cast<uint64_t>(std::count(buf_.begin(), buf_.end(), '\n'));
    nextReport_ = util::Time{};  // the last word is always said
    noteFailure(rows, lastError_);
  }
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
  util::Result<void> result;
  if (buf_.size() + row_.size() > cap_) result = flushLocked();
  if (!buf_.empty() && buf_.size() + row_.size() > keep_) {
    // The file has taken nothing for a while: this row is dropped whole.
    noteFailure(1, lastError_);
    return result;
  }
  buf_.append(row_);
  if (result && buf_.size() >= cap_) return flushLocked();
  return result;
}

util::Result<void> QueryLog::Flush() {
  std::lock_guard lk(mu_);
  return flushLocked();
}

util::Result<void> QueryLog::flushLocked() {
  if (buf_.empty()) return {};
  struct stat before {};
  const bool sized = ::fstat(fd_, &before) == 0 && S_ISREG(before.st_mode);
  std::size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::string("write: ") + util::ErrnoText(n < 0 ? errno : ENOSPC);
      // Keep the file to whole rows: what was written of a row cut short is taken back. When
      // that cannot be done, the row's tail stays first in the buffer and completes it later.
      std::size_t whole = 0;
      if (done > 0) {
        const auto nl = buf_.rfind('\n', done - 1);
        whole = nl == std::string::npos ? 0 : nl + 1;
      }
      if (done > whole && !(sized && ::ftruncate(fd_, before.st_size + static_cast<off_t>(whole)) == 0)) {
        whole = done;
      }
      buf_.erase(0, whole);
      // Rows beyond the bound are dropped whole, the newest first.
      uint64_t dropped = 0;
      while (buf_.size() > keep_) {
        const auto nl = buf_.rfind('\n', buf_.size() - 2);
        if (nl == std::string::npos) break;  // the one row left is kept
        buf_.resize(nl + 1);
        ++dropped;
      }
      ++failedWrites_;
      noteFailure(dropped, why);
      return util::Fail(why);
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

void QueryLog::noteFailure(uint64_t droppedRows, const std::string& why) {
  droppedRows_ += droppedRows;
  if (!why.empty()) lastError_ = why;
  const util::Time t = now_();
  if (t < nextReport_) return;
  nextReport_ = t + std::chrono::minutes(1);
  log::Warnf(
      "query log {}: {} failed writes and {} rows dropped since the last report ({} bytes waiting): {}",
      path_, failedWrites_, droppedRows_, buf_.size(), lastError_);
  failedWrites_ = 0;
  droppedRows_ = 0;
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
