#include "delivery/profile.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "log/log.h"
#include "util/error.h"
#include "util/strings.h"
#include "util/text_forms.h"

namespace zurid::delivery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKindCPU = "cpu";
constexpr std::string_view kKindHeap = "heap";
constexpr std::string_view kKindBlock = "block";
constexpr std::string_view kKindThreadCreate = "threadcreate";
constexpr std::string_view kKindThreads = "threads";

constexpr int64_t kHeapSampleBytes = 4096;

// gperftools reads its sampling period from this flag on every sampling decision; the full
// allocator exports it, the minimal one and other allocators do not have it.
constexpr const char* kSampleParameterSymbol =
    "_ZN61FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead31FLAGS_tcmalloc_sample_parameterE";
constexpr const char* kMallocExtensionInstanceSymbol = "_ZN15MallocExtension8instanceEv";

std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

// One line per thread of the process: "tid <id> name <comm> state <state> wchan <channel>",
// sorted by thread id (creation order, as the kernel numbers them). With waitingOnly, only the
// threads asleep in the kernel (states S and D).
std::string threadDump(std::string_view kind, bool waitingOnly) {
  struct ThreadInfo {
    long tid;
    std::string name, state, wchan;
  };
  std::vector<ThreadInfo> threads;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    ThreadInfo t;
    t.tid = std::strtol(entry.path().filename().c_str(), nullptr, 10);
    t.name = readSmallFile(entry.path() / "comm");
    // stat: "tid (comm) S ...": the state follows the last ')' (the name may hold one).
    std::string stat = readSmallFile(entry.path() / "stat");
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size())
      t.state.assign(1, stat[close + 2]);
    t.wchan = readSmallFile(entry.path() / "wchan");
    if (waitingOnly && t.state != "S" && t.state != "D") continue;
    threads.push_back(std::move(t));
  }
  std::sort(threads.begin(), threads.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  std::string out = fmt::format("{} profile: {} threads\n", kind, threads.size());
  for (const ThreadInfo& t : threads)
    out += fmt::format("tid {} name {} state {} wchan {}\n", t.tid, t.name, t.state,
                       t.wchan.empty() ? std::string_view("-") : std::string_view(t.wchan));
  return out;
}

// The allocator's sample of live allocations, in the heap-profile text google-pprof reads. The
// allocator is found at run time, so the dynamic-type check (which needs its type information at
// link time) is left out here.
__attribute__((no_sanitize("vptr"))) std::string heapSample() {
  using InstanceFn = MallocExtension* (*)();
  auto instance = reinterpret_cast<InstanceFn>(dlsym(RTLD_DEFAULT, kMallocExtensionInstanceSymbol));
  if (!instance) {
    static std::once_flag once;
    std::call_once(once,
                   [] { log::Warn("prof: no heap sampling in this process (the allocator has none)"); });
    return {};
  }
  std::string out;
  instance()->GetHeapSample(&out);
  return out;
}

void setHeapSampling() {
  if (auto* period = static_cast<int64_t*>(dlsym(RTLD_DEFAULT, kSampleParameterSymbol)))
    *period = kHeapSampleBytes;
}

// The CPU profiler writes to a file; it lives in a private directory for one interval.
class CpuProfile {
 public:
  ~CpuProfile() { cleanup(); }

  util::Result<void> start() {
    std::string tmpl = (fs::temp_directory_path() / "da-zurid-eduva-prof-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return util::Fail(util::ErrnoText(errno));
    dir_ = tmpl;
    file_ = dir_ / "cpu.prof";
    if (!ProfilerStart(file_.c_str())) {
      cleanup();
      return util::Fail("the CPU profiler is already running or cannot write its file");
    }
    running_ = true;
    return {};
  }

  // Stops the profiler and takes what it wrote.
  std::string finish() {
    std::string out;
    if (running_) {
      ProfilerStop();
      running_ = false;
      std::ifstream in(file_, std::ios::binary);
      out.assign((std::istreambuf_iterator<char>(in)), {});
    }
    cleanup();
    return out;
  }

 private:
  void cleanup() {
    if (running_) ProfilerStop();
    running_ = false;
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  fs::path dir_, file_;
  bool running_ = false;
};

// Sleeps for d; false when stopped.
bool sleepFor(util::Duration d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool knownKind(std::string_view k) {
  return k == kKindCPU || k == kKindHeap || k == kKindBlock || k == kKindThreadCreate || k == kKindThreads;
}

}  // namespace

util::Result<ProfileOption> ParseProfileOption(std::string_view option) {
  const std::vector<std::string_view> parts = util::Split(option, "/");
  if (parts.size() != 2) return util::Fail(fmt::format("prof: option '{}' isn't type/duration", option));
  auto d = util::ParseDuration(parts[1]);
  if (!d) return util::Fail(fmt::format("prof: bad duration in option '{}': {}", option, d.error().msg));
  if (d->count() <= 0)
    return util::Fail(
        fmt::format("prof: bad duration in option '{}': the interval must be above zero", option));
  return ProfileOption{std::string(parts[0]), *d};
}

void PrepareProfile(std::string_view option) {
  if (auto opt = ParseProfileOption(option); opt && opt->kind == kKindHeap) setHeapSampling();
}

util::Result<void> Profile(Client& client, uint64_t hostId, const std::string& agentName,
                           const std::string& option, std::stop_token stop) {
  auto opt = ParseProfileOption(option);
  if (!opt) return std::unexpected(opt.error());
  const std::string& kind = opt->kind;
  log::Printf("will send {} profile every {}", kind, util::FormatDuration(opt->interval));
  if (!knownKind(kind)) return util::Fail(fmt::format("prof: bad profile type in option '{}'", option));

  std::string buf;
  for (;;) {
    CpuProfile cpu;
    if (kind == kKindCPU) {
      if (auto r = cpu.start(); !r)
        return util::Fail(fmt::format("prof: error starting CPU profile: {}", r.error().msg));
    } else if (kind == kKindHeap) {
      setHeapSampling();
    }
    if (!sleepFor(opt->interval, stop)) return {};

    log::Debugf("sending {} profile", kind);
    if (kind == kKindCPU)
      buf = cpu.finish();
    else if (kind == kKindHeap)
      buf = heapSample();
    else
      buf = threadDump(kind, kind == kKindBlock);

    ApiResult r = client.Agents.SendProfile(hostId, agentName, kind, buf);
    if (r.error)
      log::Warn(r.error->msg);
    else
      log::Print("sent profile OK");
    buf.clear();
  }
}

}  // namespace zurid::delivery
