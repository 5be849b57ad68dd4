#pragma once
// Builds and runs the small Go programs of the tests (standard library only, offline, every
// file the Go tool writes kept in a temporary directory).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zurid::testing {

inline std::string RunCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = ::pclose(f);
  return out;
}

// Output of `go run`-like build and execution of one Go source file; sets *skipped when Go is
// not installed.
inline std::string RunGoProgram(const std::filesystem::path& source, bool* skipped, int* status) {
  *skipped = std::system("command -v go >/dev/null 2>&1") != 0;
  if (*skipped) return {};
  char tmpl[] = "/tmp/zurid-go-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *status = -1;
    return {};
  }
  const std::filesystem::path dir = tmpl;
  const std::string cmd = "cd '" + dir.string() + "' && env GOENV=off GOCACHE='" + (dir / "cache").string() +
                          "' GOPATH='" + (dir / "gopath").string() +
                          "' GOPROXY=off GOTOOLCHAIN=local GOSUMDB=off CGO_ENABLED=0 go build -o prog '" +
                          source.string() + "' 2>&1 && ./prog";
  std::string out = RunCapture(cmd, status);
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace zurid::testing
