/*
 * Creates a local certificate authority and a server certificate signed by it, by running the
 * openssl command. EnsurePki keeps the files in the tls directory under the data directory and
 * makes only what is missing or no longer fits the host name. A new authority also forces a new
 * server certificate.
 */
#include "collect/pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/error.h"

// posix_spawnp takes the environment explicitly, and POSIX leaves environ for the program to
// declare.
extern char** environ;

namespace zurid::collect {
namespace {
namespace fs = std::filesystem;

// Runs openssl with the given arguments (no shell), its output discarded.
util::Result<void> openssl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "openssl";
  argv.push_back(prog.data());
  // The pointers lead into the strings of args, which outlive the call; the null after them ends
  // the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The error number is the return value itself, not errno.
  if (rc != 0) return util::Fail("cannot run openssl: " + std::string(util::ErrnoText(rc)));
  int st = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as failed too. args must not be empty, as its first entry
  // goes into the message.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return util::Fail("openssl " + args[0] + " failed");
  return {};
}

// A file that cannot be read gives an empty string, which differs from any list of names built
// below, so the certificate is then made.
std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool isIp(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

util::Result<Pki> EnsurePki(const std::string& dataDir, const std::string& host) {
  const fs::path dir = fs::absolute(fs::path(dataDir) / "tls");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::Fail("cannot create " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  Pki p{(dir / "ca.pem").string(), {(dir / "server.pem").string(), (dir / "server.key").string()}};
  const std::string caKey = (dir / "ca.key").string();
  // Keys are made readable by their owner only.
  const mode_t old = ::umask(077);
  // Puts the process-wide mask back on every way out, the early error returns included.
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } r{old};
  const std::string ec256 = "ec_paramgen_curve:prime256v1";
  if (!fs::exists(p.caFile) || !fs::exists(caKey)) {
    // The old server certificate was signed by the old authority; removing it makes the block
    // below run.
    fs::remove(p.server.certFile, ec);
    if (auto e = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec256, "-nodes", "-keyout", caKey,
                          "-out", p.caFile, "-days", "3650", "-subj", "/CN=da-zurid-collect local CA",
                          "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
        !e)
      return std::unexpected(e.error());
  }
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  // For the host "box" the list ends in "DNS:localhost,DNS:box"; names already in it are not added
  // twice.
  if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "::1")
    san += (isIp(host) ? ",IP:" : ",DNS:") + host;
  const fs::path sanFile = dir / "server.san";
  if (!fs::exists(p.server.certFile) || !fs::exists(p.server.keyFile) || readFile(sanFile) != san) {
    const std::string csr = (dir / "server.csr").string(), ext = (dir / "server.ext").string();
    // By default x509 -req does not take over extensions from the request, so the names go in
    // through this file.
    std::ofstream(ext) << "subjectAltName=" << san
                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (auto e = openssl({"req", "-newkey", "ec", "-pkeyopt", ec256, "-nodes", "-keyout", p.server.keyFile,
                          "-out", csr, "-subj", "/CN=da-zurid-collect"});
        !e)
      return std::unexpected(e.error());
    if (auto e = openssl({"x509", "-req", "-in", csr, "-CA", p.caFile, "-CAkey", caKey, "-CAcreateserial",
                          "-out", p.server.certFile, "-days", "825", "-extfile", ext});
        !e)
      return std::unexpected(e.error());
    // Written last, so that a change of host whose openssl run failed is tried again at the next
    // call.
    std::ofstream(sanFile) << san;
    fs::remove(csr, ec);
  }
  return p;
}

}  // namespace zurid::collect
