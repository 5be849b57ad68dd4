#pragma once
// Running the agent binary end to end: child processes with their output in files, the Go
// programs of the test tree, and the metrics the agent sent as a fake aggregator received them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zurid::testing {

namespace fs = std::filesystem;

inline const std::string kAgentBinary = std::string(ZURID_BINARY_DIR) + "/src/agent/da-zurid-eduva";

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls `ready` until it holds or the limit passes (a guard against a hung peer, not a timing
// assertion).
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A line of /proc/<pid>/status ("Uid:", "CapEff:"), without its name.
inline std::string ProcStatus(pid_t pid, const std::string& name) {
  for (const auto& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with(name)) {
      auto v = line.substr(name.size());
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}

// A child process whose standard output and error go to files; killed on destruction when
// still running. The environment is the test's own plus `env`.
class Process {
 public:
  Process(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
          const std::vector<std::string>& env = {})
      : out_(out), err_(err) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      // The test runner may block signals; the child starts with the default mask.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
  }
  // The exit status (128 + signal for a killed child), or -1 when it is still running at the
  // limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    WaitFor(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status_;
  }
  bool Running() {
    if (status_ >= 0) return false;
    return Wait(std::chrono::milliseconds(0)) < 0;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_, err_;
};

// Runs a shell command and returns its standard output; `ok` tells whether it exited with 0.
inline std::string Shell(const std::string& cmd, bool* ok = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  if (ok) *ok = st == 0;
  return out;
}

inline std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Builds a Go program of the test tree (standard library only, offline) into `dir`; the path
// of the program, or "" with the reason in `log`.
inline std::string BuildGoProgram(const std::string& source, const fs::path& dir, const std::string& name,
                                  std::string& log) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    log = "go is not installed";
    return "";
  }
  const fs::path out = dir / name;
  bool ok = false;
  log = Shell("cd " + Quoted(dir.string()) + " && env GOENV=off GOCACHE=" + Quoted((dir / "cache").string()) +
                  " GOPATH=" + Quoted((dir / "gopath").string()) +
                  " GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOSUMDB=off CGO_ENABLED=0 go build -o " +
                  Quoted(out.string()) + " " + Quoted(std::string(ZURID_SOURCE_DIR) + "/" + source) + " 2>&1",
              &ok);
  return ok ? out.string() : "";
}

// One metric point as the aggregator received it.
struct Point {
  uint64_t host = 0;
  std::string name;
  double value = 0;
  char type = 0;
};

// Parses text datagrams: "[host ]name value type" per line, durations with a "us" suffix.
inline std::vector<Point> ParseTextDatagrams(const std::vector<std::string>& datagrams) {
  std::vector<Point> out;
  for (const auto& d : datagrams) {
    for (const auto& line : Lines(d)) {
      std::istringstream in(line);
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      if (f.size() != 3 && f.size() != 4) {
        ADD_FAILURE() << "malformed line: " << line;
        continue;
      }
      Point p;
      size_t i = 0;
      if (f.size() == 4) p.host = std::stoull(f[i++]);
      p.name = f[i++];
      std::string v = f[i++];
      if (v.size() > 2 && v.ends_with("us")) v.resize(v.size() - 2);
      p.value = std::stod(v);
      p.type = f[i][0];
      out.push_back(p);
    }
  }
  return out;
}

// Sums of the per-interval points ('c'), last values of the running totals ('d').
struct MetricTotals {
  std::map<std::string, double> sum, last;
  std::set<uint64_t> hosts;

  void Add(const std::vector<Point>& points) {
    for (const auto& p : points) {
      hosts.insert(p.host);
      if (p.type == 'd' || p.type == 'g')
        last[p.name] = p.value;
      else
        sum[p.name] += p.value;
    }
  }
  double Sum(const std::string& name) const {
    auto it = sum.find(name);
    return it == sum.end() ? 0 : it->second;
  }
  double Last(const std::string& name) const {
    auto it = last.find(name);
    return it == last.end() ? -1 : it->second;
  }
  // Per query family ("host.queries.<action>.<id>"): the summed count, and the summed count of
  // each error code.
  std::map<std::string, double> Families() const {
    std::map<std::string, double> out;
    for (const auto& [name, v] : sum) {
      if (!name.starts_with("host.queries.") || !name.ends_with(".tput")) continue;
      const std::string base = name.substr(0, name.size() - 5);
      if (std::count(base.begin(), base.end(), '.') == 3 && !base.starts_with("host.queries.tagged"))
        out[base] += v;
    }
    return out;
  }
};

// "host.queries.<q|e|p|c>.<16 hex digits>" for an event of the events tool.
inline std::string FamilyName(const nlohmann::json& e) {
  const std::string action = e["action"];
  char id[17];
  std::snprintf(id, sizeof id, "%016llx",
                static_cast<unsigned long long>(std::stoull(e["query_id"].get<std::string>())));
  return "host.queries." + action.substr(0, 1) + "." + id;
}

}  // namespace zurid::testing
