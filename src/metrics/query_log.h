#pragma once
// The query log: one CSV row per newly seen query family (time, query id, digest, text),
// appended to a file through a buffer. The collector writes rows; a once-a-second flusher and
// shutdown flush the buffer. Each write and flush is a whole operation under one lock.
//
// The file only ever receives whole rows: a write cut short (a full disk) is taken back to the
// last whole row, and the rows not written are kept for the next attempt, up to a bound beyond
// which whole rows are dropped. Failures are logged at WARN at most once a minute, with how
// many writes failed and how many rows were dropped since the last such line.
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
  // 4096 when that is 0 or less. `now` times the failure reports.
  static util::Result<std::unique_ptr<QueryLog>> Open(const std::string& path, int64_t bufferSize,
                                                      util::NowFn now = util::SystemNow);
  ~QueryLog();  // flushes and closes
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Appends one row: the time in the long form, the id in decimal, the digest, the text. An
  // error says that a write of the buffer failed (the row itself may still be kept).
  util::Result<void> WriteRow(util::Time t, uint64_t id, std::string_view digest, std::string_view text);
  util::Result<void> Flush();
  // Flushes, then goes on in the file now at the path (log rotation renamed the old one),
  // creating it when absent. On failure the old file is kept.
  util::Result<void> Reopen();

  // Bytes of unwritten rows kept across failed writes (at least the buffer size).
  static constexpr std::size_t kKeepBytes = std::size_t(1) << 20;

 private:
  QueryLog(int fd, std::string path, std::size_t bufferSize, util::NowFn now);
  util::Result<void> flushLocked();
  void noteFailure(uint64_t droppedRows, const std::string& why);

  std::mutex mu_;
  int fd_;
  std::string path_;
  std::size_t cap_;
  std::size_t keep_;
  util::NowFn now_;
  std::string buf_,
      row_;  // buf_ holds whole rows only (or, after an untakeable partial write, a row's tail first)
  uint64_t failedWrites_ = 0, droppedRows_ = 0;
  std::string lastError_;
  util::Time nextReport_{};
};

// Appends a CSV field: quoted, with quotes doubled, when it holds a comma, quote or line break.
void AppendCsvField(std::string& out, std::string_view field);

// Flushes the log at every whole second until stop is requested, then once more.
void FlushQueryLogEverySecond(QueryLog& log, std::stop_token stop, const util::NowFn& now = util::SystemNow);

}  // namespace zurid::metrics
