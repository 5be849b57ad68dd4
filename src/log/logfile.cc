#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/error.h"

namespace zurid::log::logfile {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a backup suffix "DDDDDDDD.DDDD" or "DDDDDDDD.DDDD.D+" (the only forms this writer
// produces). Anything else, or an index that does not fit, is not a backup.
std::optional<BackupInfo> parseSuffix(std::string_view s) {
  if (s.size() < 13 || s[8] != '.') return std::nullopt;
  if (!allDigits(s.substr(0, 8)) || !allDigits(s.substr(9, 4))) return std::nullopt;
  BackupInfo b;
  b.ts = std::string(s.substr(0, 13));
  if (s.size() == 13) return b;
  if (s[13] != '.') return std::nullopt;
  std::string_view idx = s.substr(14);
  if (!allDigits(idx)) return std::nullopt;
  auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
  if (ec != std::errc() || p != idx.data() + idx.size()) return std::nullopt;
  return b;
}

std::string utcStamp(util::Time t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0 &&
      t.time_since_epoch() % std::chrono::seconds(1) != util::Duration(0)) {
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

std::vector<BackupInfo> listBackups(const std::string& fileName) {
  // The directory is read and names compared literally, so that characters in the log path
  // that a glob would treat as wildcards match only themselves.
  std::string dir = ".";
  std::string base = fileName;
  if (auto slash = fileName.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : fileName.substr(0, slash);
    base = fileName.substr(slash + 1);
  }
  std::vector<BackupInfo> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  std::string prefix = base + ".";
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (auto b = parseSuffix(name.substr(prefix.size()))) out.push_back(std::move(*b));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string backupName(const std::string& fileName, const BackupInfo& b) {
  std::string name = fileName;
  name.append(".").append(b.ts);
  if (b.index > 0) name.append(".").append(std::to_string(b.index));
  return name;
}

LogFileWriter::LogFileWriter(std::string fileName, Options opts, util::NowFn now)
    : fileName_(std::move(fileName)), opts_(opts), now_(std::move(now)) {
  if (!now_) now_ = util::SystemNow;
}

LogFileWriter::~LogFileWriter() { closeFile(); }

void LogFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Result<void> LogFileWriter::prepare(size_t n) {
  if (fd_ >= 0) {
    struct stat byPath {};
    struct stat byFd {};
    const bool gone = ::stat(fileName_.c_str(), &byPath) != 0;
    if (gone ||
        (::fstat(fd_, &byFd) == 0 && (byFd.st_dev != byPath.st_dev || byFd.st_ino != byPath.st_ino))) {
      // Deleted or moved away (start a new live file), or moved away and replaced by another
      // file (write to the one at the path).
      closeFile();
    } else if (opts_.MaxSize > 0 && byPath.st_size > 0 &&
               static_cast<int64_t>(byPath.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      // An empty live file is never rotated: its backup would hold nothing and could push a
      // real backup out of the kept set.
      closeFile();
      rotate(now_());
    }
  }
  if (fd_ < 0) {
    int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return util::Fail("open " + fileName_ + ": " + util::ErrnoText(errno));
    fd_ = fd;
  }
  return {};
}

void LogFileWriter::rotate(util::Time t) {
  std::optional<std::vector<BackupInfo>> list;
  if (opts_.MaxBackups > 0) {
    list = listBackups(fileName_);
    if (static_cast<int64_t>(list->size()) >= opts_.MaxBackups) {
      for (size_t i = static_cast<size_t>(opts_.MaxBackups - 1); i < list->size(); ++i) {
        ::unlink(backupName(fileName_, (*list)[i]).c_str());
      }
    }
  }
  std::string ts = utcStamp(t);
  std::string newName = fileName_;
  newName.append(".").append(ts);
  if (!lastBackup_) {
    if (!list) list = listBackups(fileName_);
    lastBackup_ = list->empty() ? BackupInfo{} : list->front();
  }
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
    newName.append(".").append(std::to_string(lastBackup_->index));
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  // A failed rename leaves the live file in place; the next write appends to it.
  ::rename(fileName_.c_str(), newName.c_str());
}

util::Result<size_t> LogFileWriter::Write(std::string_view chunk) {
  if (auto r = prepare(chunk.size()); !r) return std::unexpected(r.error());
  struct stat before {};
  const bool sized = ::fstat(fd_, &before) == 0;
  size_t done = 0;
  while (done < chunk.size()) {
    ssize_t w = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (w < 0 || (w == 0 && !chunk.empty())) {
      if (w < 0 && errno == EINTR) continue;
      const int err = w < 0 ? errno : ENOSPC;
      // Part of a line written (a disk that filled up mid-write) is taken back, so the next
      // line that fits does not start in the middle of this one.
      if (done > 0 && sized) (void)::ftruncate(fd_, before.st_size);
      return util::Fail("write " + fileName_ + ": " + util::ErrnoText(err));
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

util::Result<void> LogFileWriter::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return util::Fail("close " + fileName_ + ": " + util::ErrnoText(errno));
  return {};
}

util::Result<void> LogFileWriter::Reopen() {
  (void)Close();
  return prepare(0);
}

util::Result<std::unique_ptr<LogFileWriter>> New(const std::string& path, Options opts, util::NowFn now) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(path, opts, std::move(now)));
  if (auto r = w->prepare(0); !r) return std::unexpected(r.error());
  return w;
}

}  // namespace zurid::log::logfile
