#include "sys/process_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "util/error.h"

namespace zurid::sys {

namespace {

// The open lock file, kept for the life of the process; never closed or unlocked explicitly.
int lockFile = -1;

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755 for every directory it creates.
util::Result<void> mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(fmt::format("mkdir {}: {}", path, util::ErrnoTextLower(ENOTDIR)));
  }
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" or ""
  auto slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    auto parent = path.substr(0, slash);
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have created it meanwhile.
    if (err == EEXIST && isDir(path)) return {};
    return util::Fail(fmt::format("mkdir {}: {}", path, util::ErrnoTextLower(err)));
  }
  return {};
}

std::string joinPath(const std::string& dir, const std::string& base) {
  if (dir.empty()) return base;
  if (dir.back() == '/') return dir + base;
  return dir + "/" + base;
}

}  // namespace

util::Result<void> LockProcess(const std::string& dir, const std::string& baseName) {
  if (auto r = mkdirAll(dir); !r) {
    log::Fatalf("error creating locking directory ({}): {}", dir, r.error().msg);
  }
  std::string path = joinPath(dir, baseName);
  // Read-only and close-on-exec: nothing is ever written, and no child process may inherit
  // (and so keep) the lock after this process has ended.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return util::Fail(fmt::format("open {}: {}", path, util::ErrnoTextLower(errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return util::Fail("Cannot lock file");
  }
  lockFile = fd;
  return {};
}

void LockProcessOrExit(const std::string& dir, const std::string& baseName, bool supervisorChild) {
  if (supervisorChild) return;
  if (LockProcess(dir, baseName)) return;
  static constexpr char kMsg[] = "another instance appears to be running\n";
  (void)!::write(STDERR_FILENO, kMsg, sizeof(kMsg) - 1);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace zurid::sys
