#pragma once
// A throw-away PostgreSQL 15 server on loopback for one test suite: initdb into a temporary
// directory, started with pg_ctl on a free port, trust authentication for local connections,
// removed at the end. As root the server runs as the postgres account (it refuses root).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "delivery/test_api_server.h"

namespace zurid::testing {

class PgServer {
 public:
  PgServer() {
    namespace fs = std::filesystem;
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    if (::access((bin + "initdb").c_str(), X_OK) != 0) {
      why_ = "PostgreSQL 15 server binaries are not installed";
      return;
    }
    char tmpl[] = "/tmp/zurid-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = FreePort();
    std::string as;
    if (::geteuid() == 0) {
      if (std::system("id postgres >/dev/null 2>&1") != 0) {
        why_ = "running as root without a postgres account";
        return;
      }
      std::system(("chown postgres '" + dir_ + "'").c_str());
      as = "runuser -u postgres -- ";
    }
    const std::string data = dir_ + "/data";
    if (std::system((as + bin + "initdb -A trust -U zurid -E UTF8 --no-locale -D '" + data + "' >'" + dir_ +
                     "/initdb.log' 2>&1")
                        .c_str()) != 0) {
      why_ = "initdb failed (see " + dir_ + "/initdb.log)";
      return;
    }
    const std::string opts = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                             " -c unix_socket_directories='" + dir_ + "' -c fsync=off -c max_connections=50";
    if (std::system((as + bin + "pg_ctl -w -t 60 -D '" + data + "' -l '" + dir_ + "/server.log' -o \"" +
                     opts + "\" start >/dev/null 2>&1")
                        .c_str()) != 0) {
      why_ = "the server did not start (see " + dir_ + "/server.log)";
      return;
    }
    started_ = true;
    as_ = as;
  }
  ~PgServer() {
    if (started_)
      std::system((as_ + "/usr/lib/postgresql/15/bin/pg_ctl -w -m immediate -D '" + dir_ +
                   "/data' stop >/dev/null 2>&1")
                      .c_str());
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return started_; }
  const std::string& why() const { return why_; }
  // A fresh database for one test.
  std::string NewDatabase(const std::string& name) {
    std::system(("/usr/lib/postgresql/15/bin/createdb -h 127.0.0.1 -p " + std::to_string(port_) +
                 " -U zurid " + name + " >/dev/null 2>&1")
                    .c_str());
    return Uri(name);
  }
  std::string Uri(const std::string& db) const {
    return "postgresql://zurid@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }

 private:
  std::string dir_, why_, as_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace zurid::testing
