// da-zurid-collect: the local collector. `serve` stands in for the aggregator, the API and the
// sibling agent on loopback and stores what they receive; `top` and `report` show it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "collect/api_routes.h"
#include "collect/collector.h"
#include "collect/http_server.h"
#include "collect/pki.h"
#include "collect/prometheus.h"
#include "collect/sibling_server.h"
#include "collect/top.h"
#include "collect/udp_receiver.h"
#include "collect/views.h"
#include "collect/web_auth.h"
#include "log/log.h"
#include "net/host_port.h"

namespace {

using namespace zurid;
using namespace zurid::collect;

// Also printed through data() with fputs, so it must stay a view of a whole literal that ends in a
// zero byte.
constexpr std::string_view kUsage =
    "usage: da-zurid-collect serve --token-file F | --token T [--data-dir D] [--aggr ADDR] [--api ADDR]\n"
    "                              [--http ADDR] [--run-dir R] [--host-id N ...] [--store URI] [--retention "
    "7d]\n"
    "         the token the agent presents (and the web page asks for beyond loopback): --token-file F\n"
    "         (its first line), else $ZURID_COLLECT_TOKEN, else --token T (visible to every local user\n"
    "         in ps)\n"
    "       da-zurid-collect top [--data-dir D] [--store URI] [--window 1m] [--sort "
    "time|calls|mean|worst|rows|errors|p50|p95|p99|p999]"
    " [--once]\n"
    "       da-zurid-collect report [--data-dir D] [--store URI] [--since 1h] [-o report.html]\n";

// Keeps every value given for a name, in command-line order, so that -host-id can be repeated
// while the single-valued options take the last one.
struct Flags {
  std::map<std::string, std::vector<std::string>> values;
  std::string get(const std::string& name, const std::string& def) const {
    auto it = values.find(name);
    // The emptiness test is on the list of values, not on the value: "--store=" yields an empty
    // string, not the default.
    return it == values.end() || it->second.empty() ? def : it->second.back();
  }
  bool has(const std::string& name) const { return values.contains(name); }
};

// "--name value", "--name=value", "-name value"; the names a command knows, nothing else.
Flags parse(int argc, char** argv, const std::vector<std::string>& known,
            const std::vector<std::string>& booleans) {
  // Bad input goes to log::Fatal, and the code after each such call relies on it not returning.
  Flags f;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" is refused here, but it can still be the value of an option, as in "-o -".
    if (a.size() < 2 || a[0] != '-') log::Fatal("unexpected argument ", a, "\n", kUsage);
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "--store=a=b" gives the name "store" and the value "a=b".
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    }
    // Booleans are looked up first because they never take the following argument as their value.
    if (std::find(booleans.begin(), booleans.end(), a) != booleans.end()) {
      f.values[a].push_back(hasValue ? value : "true");
      continue;
    }
    if (std::find(known.begin(), known.end(), a) == known.end())
      log::Fatal("unknown option -", a, "\n", kUsage);
    if (!hasValue) {
      if (i + 1 >= argc) log::Fatal("option -", a, " needs a value");
      // The next argument is taken whatever it looks like, even with a leading dash, and the loop
      // then skips it.
      value = argv[++i];
    }
    f.values[a].push_back(value);
  }
  return f;
}

uint32_t nowSecond() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

constexpr const char* kDefaultDataDir = "/var/lib/da-zurid-collect";

// The token from --token-file (its first line, without surrounding white space), else
// $ZURID_COLLECT_TOKEN, else --token.
std::string readToken(const Flags& f) {
  std::string token;
  // Once --token-file is given it decides alone: an unreadable file or a blank first line ends the
  // run and does not fall back to the environment or --token.
  if (f.has("token-file")) {
    const std::string path = f.get("token-file", "");
    std::ifstream in(path);
    if (!in) log::Fatal("cannot read --token-file ", path);
    std::getline(in, token);
    // Carriage return is in the set so that a file with Windows line ends gives the same token.
    const auto first = token.find_first_not_of(" \t\r");
    const auto last = token.find_last_not_of(" \t\r");
    token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    // An environment variable that is set but empty counts as absent, so the next source is tried.
    if (token.empty()) log::Fatal("--token-file ", path, " holds no token");
  } else if (const char* env = std::getenv("ZURID_COLLECT_TOKEN"); env && *env) {
    token = env;
  } else {
    token = f.get("token", "");
  }
  if (token.empty())
    log::Fatal(
        "a token is required (--token-file F, ZURID_COLLECT_TOKEN or --token T): the API token the agent "
        "presents");
  return token;
}

std::unique_ptr<Store> openStore(const Flags& f) {
  auto s = OpenStore(f.get("store", ""), f.get("data-dir", kDefaultDataDir));
  if (!s) log::Fatal("cannot open the store: ", s.error().msg);
  return std::move(*s);
}

// Runs in fixed phases: read the options, block signals, open the stores, bind every listener,
// print what the agent needs, start the tasks, then wait for a signal and stop in order. All
// listeners are bound before the first Start, so an address that cannot be bound ends the run
// before anything is received.
int serve(int argc, char** argv) {
  const Flags f = parse(
      argc, argv,
      {"data-dir", "aggr", "api", "http", "run-dir", "host-id", "token", "token-file", "store", "retention"},
      {});
  const std::string token = readToken(f);
  const std::string dataDir = f.get("data-dir", kDefaultDataDir);
  const std::string runDir = f.get("run-dir", "/var/run/halvane");
  std::vector<uint64_t> hostIds;
  if (auto it = f.values.find("host-id"); it != f.values.end()) {
    for (const auto& v : it->second) {
      char* end = nullptr;
      const unsigned long long id = std::strtoull(v.c_str(), &end, 10);
      // The whole text must be a number: for "12x" the end pointer rests on "x" and the value is
      // refused.
      if (v.empty() || *end != '\0') log::Fatal("bad -host-id ", v);
      hostIds.push_back(id);
    }
  } else {
    // One id is used when none is given, so the list is never empty and siblings.front() below has
    // an element.
    hostIds.push_back(42);
  }
  const auto retention = ParseSpan(f.get("retention", "7d"));
  if (!retention) log::Fatal("bad -retention ", f.get("retention", ""));

  // Signals are taken by the main thread alone: block them before any task starts. Each of
  // them stops the collector in order (the store flushed, the socket files removed); the
  // hangup and the user signals would otherwise end it on the spot.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&sigs, sig);
  // New threads inherit the mask of the thread that makes them, which is why this must come before
  // any Start. The sigwait at the end takes its signals from the same set.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Store> store = openStore(f);
  std::unique_ptr<Store> viewStore = openStore(f);  // its own connection, for the web page
  const std::string apiAddr = f.get("api", "127.0.0.1:8443");
  // Split here as well as in the listener, since the certificate and the printed address need the
  // host by itself.
  auto apiHp = net::SplitHostPort(apiAddr);
  if (!apiHp) log::Fatal("bad -api: ", apiHp.error().msg);
  // The listeners take an empty host for the loopback address; so does the certificate.
  const std::string apiHostName = apiHp->first.empty() ? "127.0.0.1" : apiHp->first;
  auto pki = EnsurePki(dataDir, apiHostName);
  if (!pki) log::Fatal("cannot make the certificates: ", pki.error().msg);

  // The receivers, gates and handlers below hold references to these objects and to the writer, so
  // they are declared first and destroyed last.
  BadInput bad;
  MetricsRegistry metrics;
  WriterOptions wo;
  wo.retention = std::chrono::seconds(*retention);
  // Feeds the registry from the batches the writer handles; the web page is handed the same
  // registry.
  wo.observe = [&metrics](const Batch& b) { metrics.Add(b); };
  Writer writer(*store, wo);

  auto udp = UdpReceiver::Listen(f.get("aggr", "127.0.0.1:8032"), writer, bad);
  if (!udp) log::Fatal("cannot listen for datagrams: ", udp.error().msg);
  ApiRoutes routes(token, writer, bad);
  // The token and the size of the body are judged on the head: whoever has no token costs no memory.
  HttpGate apiGate{[&routes, &bad](const HttpIn& h) -> std::optional<HttpOut> {
                     // An empty optional lets the request go on to its body; a filled one is the
                     // reply that refuses it.
                     if (routes.Admits(h.method, h.target, h.authorization)) return std::nullopt;
                     bad.Count(InputKind::request, "missing or wrong bearer token");
                     return HttpOut{401, "application/json", R"({"message":"unauthorized"})", {}};
                   },
                   [](const HttpIn& h) { return ApiRoutes::BodyLimit(h.method, h.target); }};
  auto api = HttpServer::Listen(
      apiAddr, &pki->server,
      [&routes](const HttpIn& in) {
        // The routes know nothing of the HTTP server: the request is copied field by field into
        // their own type, and the reply is turned back into an HttpOut here.
        ApiReply r =
            routes.Handle(ApiRequest{in.method, in.target, in.authorization, in.contentEncoding, in.body});
        return HttpOut{r.status, "application/json", std::move(r.body), {}};
      },
      std::move(apiGate));
  if (!api) log::Fatal("cannot listen for the API: ", api.error().msg);
  // Guards viewStore, the one connection shared by all page requests.
  std::mutex viewMu;
  const std::string webAddr = f.get("http", "127.0.0.1:8080");
  // Beyond loopback the page shows what agents sent to whoever can reach the port: it asks for
  // the same token.
  const WebAuth webAuth(token, !IsLoopbackAddress(webAddr));
  HttpGate webGate{[&webAuth](const HttpIn& h) { return webAuth.Admit(h); },
                   [](const HttpIn&) { return WebAuth::kLoginBodyLimit; }};
  // The null second argument, where the API passes its server certificate, makes this listener
  // plain HTTP. Wrap puts the login in front of the page handler, and the lock lets one request at
  // a time use viewStore.
  auto web = HttpServer::Listen(webAddr, nullptr, webAuth.Wrap([&](const HttpIn& in) {
    std::lock_guard lk(viewMu);
    return WebHandle(*viewStore, in, nowSecond(), &metrics);
  }),
                                std::move(webGate));
  if (!web) log::Fatal("cannot listen for the web page: ", web.error().msg);
  std::vector<std::unique_ptr<SiblingServer>> siblings;
  // One listener for each host id, all under the same run directory and feeding the same writer.
  for (uint64_t id : hostIds) {
    auto s = SiblingServer::Listen(runDir, id, writer, bad);
    if (!s) log::Fatal("cannot listen for the agent's samples: ", s.error().msg);
    siblings.push_back(std::move(*s));
  }

  // What the agent needs, on standard output before anything else, for scripts to read.
  const std::string apiHostPort = net::JoinHostPort(apiHostName, std::to_string((*api)->Port()));
  std::printf("-api-uri=https://%s/api\nSSL_CERT_FILE=%s\n", apiHostPort.c_str(), pki->caFile.c_str());
  // Standard output to a pipe is buffered in full; without the flush a waiting script would see
  // nothing until the collector ends.
  std::fflush(stdout);

  (*udp)->Start();
  (*api)->Start();
  (*web)->Start();
  for (auto& s : siblings) s->Start();
  const auto webHp = net::SplitHostPort(f.get("http", "127.0.0.1:8080"));
  log::Print("da-zurid-collect: datagrams on udp port ", (*udp)->Port(), ", web page on http://",
             webHp && !webHp->first.empty() ? webHp->first : std::string("127.0.0.1"), ":", (*web)->Port(),
             "/, samples on ", siblings.front()->Path());

  int sig = 0;
  // Blocks the main thread until one of the blocked signals arrives; the tasks do all the work
  // meanwhile.
  sigwait(&sigs, &sig);
  log::Print("da-zurid-collect: stopping on signal ", sig);
  // Receivers first (each hands what it holds to the writer), then the writer drains.
  for (auto& s : siblings) s->Stop();
  (*api)->Stop();
  (*udp)->Stop();
  // Must follow the receivers' Stop calls, because they may still hand over rows until then. The
  // page reads through its own connection, so it can stop later. The counts are read after this,
  // when they no longer change.
  writer.Close();
  (*web)->Stop();
  log::Print("da-zurid-collect: stored ", writer.Written(), " rows", writer.Failed() ? ", failed " : "",
             writer.Failed() ? std::to_string(writer.Failed()) : std::string());
  return 0;
}

// Checks every option before opening the store, so a mistyped window or sort key is reported
// without touching the data.
int top(int argc, char** argv) {
  const Flags f = parse(argc, argv, {"data-dir", "store", "window", "sort"}, {"once"});
  TopOptions o;
  auto w = ParseSpan(f.get("window", "1m"));
  if (!w) log::Fatal("bad -window ", f.get("window", ""));
  o.window = *w;
  auto k = ParseSortKey(f.get("sort", "time"));
  if (!k) log::Fatal("bad -sort ", f.get("sort", ""));
  o.sort = *k;
  // Only the presence of the option matters.
  o.once = f.has("once");
  auto store = openStore(f);
  return RunTop(*store, o);
}

int report(int argc, char** argv) {
  const Flags f = parse(argc, argv, {"data-dir", "store", "since", "o"}, {});
  auto since = ParseSpan(f.get("since", "1h"));
  if (!since) log::Fatal("bad -since ", f.get("since", ""));
  auto store = openStore(f);
  const uint32_t now = nowSecond();
  // The window ends one past the current second. With now = 10000 and a span of 3600 it runs from
  // 6401 to 10001; a span longer than the clock's count starts at 0, because the unsigned
  // subtraction would wrap around.
  auto html = RenderReport(*store, Window{now + 1 > *since ? now + 1 - *since : 0, now + 1});
  if (!html) log::Fatal("cannot read the store: ", html.error().msg);
  const std::string out = f.get("o", "-");
  if (out == "-") {
    std::fwrite(html->data(), 1, html->size(), stdout);
    return 0;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << *html;
  // Closed before the test, since a full disk may show only when the last buffered bytes are
  // written. The same test also catches a file that could not be opened.
  file.close();
  if (!file) log::Fatal("cannot write ", out);
  return 0;
}

}  // namespace

// Exit status is 0 for a requested help text and 2 for a missing or unknown command; the help goes
// to standard output, the complaint to standard error.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  // Drops the program name and the command, so parse sees only options.
  if (cmd == "serve") return serve(argc - 2, argv + 2);
  if (cmd == "top") return top(argc - 2, argv + 2);
  if (cmd == "report") return report(argc - 2, argv + 2);
  std::fputs(kUsage.data(), cmd == "-h" || cmd == "--help" || cmd == "help" ? stdout : stderr);
  return cmd == "-h" || cmd == "--help" || cmd == "help" ? 0 : 2;
}
