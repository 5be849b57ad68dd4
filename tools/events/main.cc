// da-zurid-events: reads a capture file through the agent's own sniffer, reassembly and
// PostgreSQL decoder and writes every query event as one JSON line on standard output, in the
// order the decoder sends them. The log goes to standard error.
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "digest/settings.h"
#include "event_json.h"
#include "log/log.h"
#include "pgsql/handler.h"
#include "tcp/bindings.h"
#include "tcp/sniffer.h"
#include "util/text_forms.h"

namespace {

using namespace zurid;

// The defaults quoted here repeat the initializers in Args, so the two have to change together.
constexpr const char* kUsage =
    "usage: da-zurid-events --binding ADDR:PORT[,ADDR:PORT...] [options] FILE.pcap\n"
    "  --binding               server endpoints to follow (required)\n"
    "  --capture-mode          sync | async | auto (default sync)\n"
    "  --max-conn              connections tracked at once (default 8000)\n"
    "  --stream-length-limit   packets buffered per direction (default 400)\n"
    "  --max-buffered-bytes    payload all connections may hold, 0 = no limit (default 268435456)\n"
    "  --max-prep-stmts        prepared statements kept per connection, 0 = no limit (default 500)\n"
    "  --max-sample-length     longest text kept of a statement too large to hold (default 4096)\n"
    "  --max-digest-length     longest text digested, -1 = no limit (default 2048)\n"
    "  --slow-query-time       response time above which a query is slow (default 1s)\n"
    "  --tag-with-conn-id-level  0 none, 1 backend pid, 2 pid and connection (default 0)\n"
    "  --log-level             0 (DISABLED) .. 7 (default 4, INFO)\n";

// Option values with their defaults. parseArgs overwrites only those given on the command line;
// binding and file start empty, which is how it notices that they are missing.
struct Args {
  std::string binding, file, captureMode = "sync";
  int64_t maxConn = 8000, streamLengthLimit = 400, maxDigestLength = 2048, logLevel = log::INFO;
  int64_t maxBufferedBytes = int64_t(256) << 20, maxSampleLength = 4096;
  uint64_t maxPrepStmts = 500;
  uint64_t tagLevel = 0;
  util::Duration slowQueryTime = std::chrono::seconds(1);
};

// The whole text must be one decimal number that fits T: "12x" leaves a tail and is refused, as is
// an empty value. "-1" parses for int64_t but not for uint64_t, so the unsigned options take no
// negative values.
template <class T>
T number(const std::string& name, const std::string& v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty())
    log::Fatalf("invalid value \"{}\" for flag -{}: parse error", v, name);
  return out;
}

// Works in two passes: the first splits the arguments into names and values, the second converts
// them by name. One dash or two are accepted, with the value after '=' or in the next argument.
Args parseArgs(int argc, char** argv) {
  Args a;
  std::map<std::string, std::string> vals;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      std::fputs(kUsage, stdout);
      // _Exit does not flush stdio buffers, so without this the usage text could be lost when
      // standard output is a pipe.
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
      std::string value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, which is what lets
        // "--max-digest-length -1" work.
        value = argv[++i];
      } else {
        log::Fatalf("flag needs an argument: -{}", name);
      }
      // A repeated flag keeps its last value.
      vals[name] = value;
    } else if (a.file.empty()) {
      a.file = arg;
    } else {
      log::Fatalf("unexpected argument {}", arg);
    }
  }
  // The map is walked in name order, not command line order, so of several bad values the
  // alphabetically first is reported.
  for (auto& [name, v] : vals) {
    if (name == "binding")
      a.binding = v;
    else if (name == "capture-mode")
      a.captureMode = v;
    else if (name == "max-conn")
      a.maxConn = number<int64_t>(name, v);
    else if (name == "stream-length-limit")
      a.streamLengthLimit = number<int64_t>(name, v);
    else if (name == "max-buffered-bytes")
      a.maxBufferedBytes = number<int64_t>(name, v);
    else if (name == "max-prep-stmts")
      a.maxPrepStmts = number<uint64_t>(name, v);
    else if (name == "max-sample-length")
      a.maxSampleLength = number<int64_t>(name, v);
    else if (name == "max-digest-length")
      a.maxDigestLength = number<int64_t>(name, v);
    else if (name == "tag-with-conn-id-level")
      a.tagLevel = number<uint64_t>(name, v);
    else if (name == "log-level")
      a.logLevel = number<int64_t>(name, v);
    else if (name == "slow-query-time") {
      auto d = util::ParseDuration(v);
      if (!d) log::Fatalf("invalid value \"{}\" for flag -{}: {}", v, name, d.error().msg);
      a.slowQueryTime = *d;
    } else {
      log::Fatalf("flag provided but not defined: -{}", name);
    }
  }
  if (a.binding.empty()) log::Fatalf("binding flag required.");
  if (a.file.empty()) log::Fatalf("a capture file is required\n{}", kUsage);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parseArgs(argc, argv);
  // Out-of-range levels are pulled to the nearest end: 9 becomes 7 and -3 becomes 0.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(a.logLevel, 0, 7)));

  auto bindings = tcp::ParseBindings(a.binding, true);
  if (!bindings) log::Fatalf("invalid binding {}", a.binding);
  // Mode names match in any letter case. The cast to unsigned char is needed because tolower is
  // undefined for negative values other than EOF.
  for (char& c : a.captureMode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto mode = tcp::ParseCapSyncMode(a.captureMode);
  if (!mode) log::Fatalf("Unknown capture mode");
  // Only the length limit is an option here; the rest are the agent's defaults.
  auto digestSettings = digest::Settings::Make(a.maxDigestLength, digest::DefaultSettings().TagDelimiters(),
                                               digest::DefaultDigestPrefixes(), {});
  if (!digestSettings) log::Fatalf("{}", digestSettings.error().msg);

  tcp::SnifferOptions opts;
  opts.supportIPv6 = tcp::RequiresIPv6(bindings);
  opts.captureResponses = true;
  opts.reportIncompletePayload = true;
  opts.syncMode = *mode;
  opts.reassembly.streamLengthLimit = static_cast<int>(a.streamLengthLimit);
  opts.reassembly.bufferBudget = a.maxBufferedBytes;

  auto settings = std::make_shared<pgsql::DecoderSettings>();
  settings->slowQueryTime = a.slowQueryTime;
  settings->tagWithConnIdLevel = a.tagLevel;
  settings->captureQueryFulltext = true;
  settings->maxPreparedStmts = a.maxPrepStmts;
  // Must come before the next statement, which moves the digest settings away.
  settings->streamedPrefix = pgsql::StreamedPrefixFor(digestSettings->MaxDigestLen(), a.maxSampleLength);
  settings->digest = std::make_shared<const digest::Settings>(std::move(*digestSettings));

  // Shared by the decoder, which gets a pointer through the handler factory, and the writer
  // thread, which holds a reference. It has to outlive both, so the thread is joined on the
  // failure path as well as at the end.
  pgsql::EventQueue events(pgsql::kEventQueueCapacity);
  // The writer takes the whole queue at once and naps when it is empty: waking it, or taking
  // the queue's lock, for every single event would cost more than decoding the event. The
  // queue holds 1024 events, far more than a nap's worth.
  std::thread writer([&events] {
    std::string buf;
    // Twice the flush threshold. Before each append the buffer holds less than 64 KiB, so an event
    // whose worst case is up to 64 KiB, about 10,800 string bytes, fits without reallocating.
    buf.reserve(1 << 17);
    std::vector<pgsql::EventPtr> batch;
    for (;;) {
      if (events.try_recv_all(batch) == 0) {
        // closed() is asked before size(): an event that arrived after the empty take but before
        // the close still shows in the size, and the loop goes round again to fetch it.
        if (events.closed() && events.size() == 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      for (const auto& e : batch) {
        // Before "::" name lookup ignores variables, so this is the namespace and not the captured
        // queue.
        events::AppendEventJson(buf, *e);
        // Output leaves in blocks of at least 64 KiB. Lines below that stay in the buffer, even
        // while the queue is empty, until more events arrive or the loop ends.
        if (buf.size() >= (1 << 16)) {
          std::fwrite(buf.data(), 1, buf.size(), stdout);
          buf.clear();
        }
      }
      batch.clear();
    }
    // Writes what is left under the threshold; a short capture may get all its output here.
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    std::fflush(stdout);
  });

  auto sniffer = tcp::NewTcpDumpSniffer(a.file, tcp::GetBinds(bindings), opts, nullptr,
                                        pgsql::NewHandlerFactory(&events, std::move(settings)));
  if (!sniffer) {
    // The writer is already running and leaves its loop only once the queue is closed, so joining
    // without this would wait forever.
    events.close();
    writer.join();
    log::Fatalf("{}", sniffer.error().msg);
  }
  (*sniffer)->Run(static_cast<int>(a.maxConn));
  sniffer->reset();  // every connection is closed and its last events are out
  // Closing comes after the sniffer is gone, since its teardown can still send events. The writer
  // then drains the queue and ends, and the join keeps the queue and standard output in place
  // until its last write.
  events.close();
  writer.join();
  return 0;
}
