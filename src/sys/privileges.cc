#include "sys/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace zurid::sys {

namespace {
util::Result<void> refused(const std::string& user, const char* step) {
  return util::Fail("run-as " + user + ": " + step + ": " + util::ErrnoText(errno));
}
}  // namespace

util::Result<void> RunAs(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) return util::Fail("run-as " + user + ": no such user");
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  if (::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid) return {};
  if (uid == 0) return util::Fail("run-as " + user + ": the user is root");
  // glibc applies each change to every thread of the process, so the tasks already running
  // lose their privileges together with this one. The groups go first: afterwards the
  // process may no longer change them.
  if (::initgroups(pw.pw_name, gid) != 0) return refused(user, "setgroups");
  if (::setgid(gid) != 0) return refused(user, "setgid");
  if (::setuid(uid) != 0) return refused(user, "setuid");
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return util::Fail("run-as " + user + ": root could be regained");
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
