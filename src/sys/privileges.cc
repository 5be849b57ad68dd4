#include "sys/privileges.h"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace zurid::sys {

namespace {
util::Result<void> refused(const std::string& user, const char* step) {
  return util::Fail("run-as " + user + ": " + step + ": " + util::ErrnoText(errno));
}
}  // namespace

namespace {

// The user's entry; the buffer holds its strings.
util::Result<passwd> lookUp(const std::string& user, std::vector<char>& buf) {
  buf.resize(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) return util::Fail("no such user");
  if (pw.pw_uid == 0) return util::Fail("the user is root");
  return pw;
}

}  // namespace

util::Result<void> CheckRunAsUser(const std::string& user) {
  std::vector<char> buf;
  if (auto pw = lookUp(user, buf); !pw) return std::unexpected(pw.error());
  return {};
}

util::Result<void> RunAs(const std::string& user) {
  std::vector<char> buf;
  auto found = lookUp(user, buf);
  if (!found) return util::Fail("run-as " + user + ": " + found.error().msg);
  const passwd& pw = *found;
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  if (::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid) return {};
  // glibc applies each change to every thread of the process, so the tasks already running
  // lose their privileges together with this one. The groups go first: afterwards the
  // process may no longer change them.
  if (::initgroups(pw.pw_name, gid) != 0) return refused(user, "setgroups");
  if (::setgid(gid) != 0) return refused(user, "setgid");
  if (::setuid(uid) != 0) return refused(user, "setuid");
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return util::Fail("run-as " + user + ": root could be regained");
  return {};
}

namespace {

// The real-time signal each thread drops its capabilities on; none of the process's other
// parts uses it.
int dropSignal() { return SIGRTMIN + 3; }

std::atomic<int> dropped{0};
std::atomic<int> refusedDrops{0};

void dropOwnCapabilities(int) {
  const int saved = errno;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &hdr, none) != 0) refusedDrops.fetch_add(1);
  dropped.fetch_add(1);
  errno = saved;
}

std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

}  // namespace

util::Result<void> DropAllCapabilities() {
  // Ambient capabilities go with the permitted ones.
  struct sigaction sa {};
  sa.sa_handler = dropOwnCapabilities;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(dropSignal(), &sa, nullptr) != 0) return util::Fail("sigaction: " + util::ErrnoText(errno));
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  dropped = 0;
  refusedDrops = 0;
  dropOwnCapabilities(0);
  std::set<pid_t> done = {self};
  // Threads started meanwhile inherit the capabilities of their starter: go on until a scan
  // finds nobody new.
  for (int round = 0; round < 100; ++round) {
    const int before = dropped.load();
    int sent = 0;
    for (pid_t tid : threadIds()) {
      if (done.count(tid)) continue;
      if (::syscall(SYS_tgkill, ::getpid(), tid, dropSignal()) == 0) ++sent;
      done.insert(tid);  // a thread that already ended needs nothing
    }
    if (sent == 0) break;
    // A thread that ends before it takes the signal never answers: the check below decides.
    for (int i = 0; i < 2000 && dropped.load() < before + sent; ++i) ::usleep(1000);
  }
  if (refusedDrops.load() != 0) return util::Fail("dropping capabilities: refused");
  for (pid_t tid : threadIds()) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if ((line.starts_with("CapEff:") || line.starts_with("CapPrm:")) &&
          std::stoll(line.substr(7), nullptr, 16) != 0)
        return util::Fail("dropping capabilities: thread " + std::to_string(tid) + " kept some");
    }
  }
  return {};
}

long long EffectiveCapabilities() {
  std::ifstream in("/proc/thread-self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("CapEff:")) return std::stoll(line.substr(7), nullptr, 16);
  }
  return -1;
}

}  // namespace zurid::sys
