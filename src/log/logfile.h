#pragma once
// The size-rotated log file. Before each chunk is written the live file's size is checked;
// when the chunk would push it past MaxSize the file is renamed to a backup
// "<file>.YYYYMMDD.HHMM" (UTC; ".N" added for further rotations in the same minute) and a
// fresh file is started. Backups beyond MaxBackups are deleted, oldest first. When the live
// file is deleted or moved away by someone else, the next write recreates it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/error.h"

namespace zurid::log {

namespace logfile {

struct Options {
  int64_t MaxSize = 0;     // bytes; 0 or less: never rotate
  int64_t MaxBackups = 0;  // 0 or less: keep every backup
};

struct BackupInfo {
  std::string ts;     // "YYYYMMDD.HHMM", UTC
  int64_t index = 0;  // 0 for the first backup of that minute
  bool operator==(const BackupInfo&) const = default;
};

// The backups of `fileName` found on disk, newest first.
std::vector<BackupInfo> listBackups(const std::string& fileName);
// "<fileName>.<ts>" or "<fileName>.<ts>.<index>" when index > 0.
std::string backupName(const std::string& fileName, const BackupInfo& b);

class LogFileWriter {
 public:
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Writes the chunk whole (after rotating or reopening as needed); returns the bytes written.
  util::Result<size_t> Write(std::string_view chunk);
  // Closes the open file; a later Write reopens it.
  util::Result<void> Close();
  // Closes the open file and opens the one now at the path (creating it when absent).
  util::Result<void> Reopen();

  const std::string& FileName() const { return fileName_; }

 private:
  friend util::Result<std::unique_ptr<LogFileWriter>> New(const std::string&, Options, util::NowFn);
  LogFileWriter(std::string fileName, Options opts, util::NowFn now);
  util::Result<void> prepare(size_t n);
  void closeFile();
  void rotate(util::Time t);

  std::string fileName_;
  int fd_ = -1;
  Options opts_;
  util::NowFn now_;
  std::optional<BackupInfo> lastBackup_;
};

// Opens (creating with mode 0640 when absent) the live log file at `path`.
util::Result<std::unique_ptr<LogFileWriter>> New(const std::string& path, Options opts,
                                                 util::NowFn now = util::SystemNow);

}  // namespace logfile

using logfile::Options;

}  // namespace zurid::log
