// Cost of log calls: a disabled call must cost only the level check; enabled calls format
// into stack buffers and make one write(2) per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/log.h"

namespace zurid::log {
namespace {

void BM_DisabledDebugf(benchmark::State& state) {
  SetLevel(INFO);
  int i = 0;
  for (auto _ : state) {
    Debugf("conn {} state {} bytes {}", i, "idle", 3.5);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledDebugf);

void BM_DisabledDebugPlain(benchmark::State& state) {
  SetLevel(INFO);
  std::string s = "text";
  int i = 0;
  for (auto _ : state) {
    Debug("conn ", i, " ", s);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledDebugPlain);

// Enabled, to /dev/null: formatting, date prefix and the write itself.
void BM_EnabledPrintfDevNull(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  auto prev = GetOutput().SetSink(FdSink(fd));
  SetLevel(INFO);
  int i = 0;
  for (auto _ : state) Printf("conn {} state {} bytes {}", ++i, "idle", 3.5);
  GetOutput().SetSink(prev);
  close(fd);
}
BENCHMARK(BM_EnabledPrintfDevNull);

}  // namespace
}  // namespace zurid::log

namespace {
// Baseline for the enabled case: the bare write(2) of a line of similar length.
void BM_BaselineWriteDevNull(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  const char line[] = "2015/11/13 12:13:30 [INFO] pid[2040] conn 1 state idle bytes 3.5\n";
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, line, sizeof line - 1));
  close(fd);
}
BENCHMARK(BM_BaselineWriteDevNull);
}  // namespace
