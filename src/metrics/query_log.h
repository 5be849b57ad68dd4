#pragma once
// The query log: one CSV row per newly seen query family (time, query id, digest, text),
// appended to a file through a buffer. The collector writes rows; a once-a-second flusher and
// shutdown flush the buffer. Each write and flush is a whole operation under one lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/deadline.h"
#include "util/error.h"

namespace zurid::metrics {

class QueryLog {
 public:
  // Opens (creating with mode 0640, else appending) the file; a buffer of bufferSize bytes,
  // 4096 when that is 0 or less.
  static util::Result<std::unique_ptr<QueryLog>> Open(const std::string& path, int64_t bufferSize);
  ~QueryLog();  // flushes and closes
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Appends one row: the time in the long form, the id in decimal, the digest, the text.
  util::Result<void> WriteRow(util::Time t, uint64_t id, std::string_view digest, std::string_view text);
  util::Result<void> Flush();

 private:
  QueryLog(int fd, std::size_t bufferSize) : fd_(fd), cap_(bufferSize) {}
  util::Result<void> flushLocked();

  std::mutex mu_;
  int fd_;
  std::size_t cap_;
  std::string buf_, row_;
};

// Appends a CSV field: quoted, with quotes doubled, when it holds a comma, quote or line break.
void AppendCsvField(std::string& out, std::string_view field);

// Flushes the log at every whole second until stop is requested, then once more.
void FlushQueryLogEverySecond(QueryLog& log, std::stop_token stop, const util::NowFn& now = util::SystemNow);

}  // namespace zurid::metrics
