#include "collect/api_routes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "delivery/api_client.h"
#include "delivery/checkin_status.h"
#include "metrics/query_sample.h"

namespace zurid::collect {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxBody = 64 << 20;

uint32_t nowSecond() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// gzip bodies are undone before anything looks at them; the result is bounded like a body.
bool gunzip(const std::string& in, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && out.size() <= kMaxBody);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool decodeBase64(const std::string& in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.resize(in.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  if (in.size() >= 1 && in[in.size() - 1] == '=') --len;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return true;
}

// Splits "/a/b/c" into its segments.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path[0] == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
  }
  return out;
}

bool parseU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

ApiReply json(int status, std::string_view body = "{}") { return ApiReply{status, std::string(body)}; }
ApiReply message(int status, std::string_view msg) { return ApiReply{status, Json{{"message", msg}}.dump()}; }

// ---- The routes ----------------------------------------------------------------------------

// What a route's handler gets: the request's JSON body (PUT and POST), the path's parameters,
// the arrival second, and the batch it fills (submitted when the handler answers 200).
struct Call {
  const Json& body;
  std::string_view path;  // for the bad-input counts
  uint64_t host = 0;
  std::string_view agent, last;  // {agent}, and the {profile} at the end of the path
  uint32_t now = 0;
  Batch batch;
  BadInput& bad;

  ApiReply badShape(std::string_view what) {
    bad.Count(InputKind::request, std::string(path) + ": " + std::string(what));
    return message(400, what);
  }
};

using RouteFn = ApiReply (*)(Call&);

ApiReply ping(Call&) { return json(200, ""); }

// A body that is a list of records of type T: keep(record) for each; a 400 naming `what` when
// the body is anything else (nothing of it is kept then).
template <class T, class Keep>
ApiReply readList(Call& c, std::string_view what, Keep keep) {
  if (!c.body.is_array()) return c.badShape(what);
  for (const auto& e : c.body) {
    if (!e.is_object()) return c.badShape(what);
    T t;
    from_json(e, t);
    keep(t);
  }
  return json(200);
}

ApiReply putQueries(Call& c) {
  return readList<delivery::Query>(c, "expected a list of queries", [&c](const delivery::Query& q) {
    c.batch.families.push_back(FamilyRow{q.Id, q.Digest, c.now});
  });
}

ApiReply postSamples(Call& c) {
  return readList<metrics::QuerySample>(c, "expected a list of samples", [&c](const metrics::QuerySample& s) {
    c.batch.samples.push_back(SampleRowOf(s, c.now, 0));
  });
}

ApiReply postEvent(Call& c) {
  if (!c.body.is_object()) return c.badShape("expected an event");
  delivery::Event e;
  delivery::from_json(c.body, e);
  c.batch.events.push_back(EventRow{c.now, e.Host, e.Start, e.UUID, e.Type, e.Category, e.Metric, e.Duration,
                                    e.Level, e.Score, e.Digest, e.Message, e.Meta, e.Action});
  return json(200);
}

ApiReply postCheckin(Call& c) {
  const Json& j = c.body;
  if (!j.is_object()) return c.badShape("expected an agent status");
  delivery::AgentStatus st;
  delivery::from_json(j, st);
  // The task list is kept as it came.
  const Json tasks = j.contains("tasks") && j["tasks"].is_array() ? j["tasks"] : Json::array();
  c.batch.checkins.push_back(
      CheckinRow{c.now, c.host, std::string(c.agent), st.Pid, st.Version, st.Started, st.Sha, tasks.dump()});
  return json(200);
}

// No settings are kept here for agents: they run on their own.
ApiReply getConfig(Call&) { return json(200, "{}"); }

ApiReply putConfig(Call& c) {
  if (!c.body.is_object()) return c.badShape("expected a configuration object");
  c.batch.configs.push_back(ConfigRow{c.now, c.host, std::string(c.agent), c.body.dump()});
  return json(200);
}

ApiReply postProfile(Call& c) {
  std::string data;
  if (!c.body.is_string() || !decodeBase64(c.body.get<std::string>(), data))
    return c.badShape("expected base64 profile data");
  c.batch.profiles.push_back(
      ProfileRow{c.now, c.host, std::string(c.agent), std::string(c.last), std::move(data)});
  return json(200);
}

constexpr std::size_t kMiB = std::size_t(1) << 20;

struct Route {
  std::string_view method;
  std::string_view path;  // below /api/v2; {host} is a number, {agent} and {profile} any segment
  RouteFn handler;
  // The largest body it takes, compressed or not: a batch of 500 digests of up to 2048 bytes,
  // each escaped up to six times over in JSON, is about 6 MiB; a profile travels as base64.
  std::size_t bodyLimit = kMiB;
};

constexpr Route kRoutes[] = {
    {"HEAD", "/ping", ping},
    {"PUT", "/queries", putQueries, 16 * kMiB},
    {"POST", "/queries/samples", postSamples, 8 * kMiB},
    {"POST", "/events", postEvent},
    {"POST", "/hosts/{host}/agents/{agent}/checkin", postCheckin},
    {"GET", "/hosts/{host}/agents/{agent}/config", getConfig},
    {"PUT", "/hosts/{host}/agents/{agent}/config/current", putConfig},
    {"POST", "/hosts/{host}/agents/{agent}/profiles/{profile}", postProfile, 32 * kMiB},
};

struct Match {
  const Route* route = nullptr;
  uint64_t host = 0;
  std::string_view agent, last;
};

// The route for a method and the path's segments below /api/v2.
Match findRoute(std::string_view method, const std::vector<std::string_view>& seg) {
  for (const Route& r : kRoutes) {
    if (r.method != method) continue;
    const auto want = segments(r.path);
    if (want.size() != seg.size()) continue;
    Match m;
    m.route = &r;
    bool ok = true;
    for (std::size_t i = 0; ok && i < want.size(); ++i) {
      if (want[i] == "{host}") {
        ok = parseU64(seg[i], m.host);
      } else if (want[i] == "{agent}") {
        m.agent = seg[i];
      } else if (want[i] == "{profile}") {
        m.last = seg[i];
      } else {
        ok = want[i] == seg[i];
      }
    }
    if (ok) return m;
  }
  return {};
}

// The segments of a target's path below /api/v2; false when it is not below it.
bool apiSegments(std::string_view target, std::vector<std::string_view>& seg) {
  seg = segments(target.substr(0, target.find('?')));
  if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v2") return false;
  seg.erase(seg.begin(), seg.begin() + 2);
  return true;
}

// The unauthenticated ping is the one call that needs no token.
bool openPing(std::string_view method, const std::vector<std::string_view>& seg, std::string_view target) {
  const auto q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return method == "HEAD" && seg.size() == 1 && seg[0] == "ping" &&
         query.find("auth=1") == std::string_view::npos;
}

}  // namespace

bool ApiRoutes::authorized(const std::string& header) const {
  const std::string want = "Bearer " + token_;
  return header.size() == want.size() && CRYPTO_memcmp(header.data(), want.data(), want.size()) == 0;
}

bool ApiRoutes::Admits(std::string_view method, std::string_view target,
                       const std::string& authorization) const {
  std::vector<std::string_view> seg;
  if (apiSegments(target, seg) && openPing(method, seg, target)) return true;
  return authorized(authorization);
}

std::size_t ApiRoutes::BodyLimit(std::string_view method, std::string_view target) {
  std::vector<std::string_view> seg;
  if (!apiSegments(target, seg)) return kMiB;
  const Match m = findRoute(method, seg);
  return m.route ? m.route->bodyLimit : kMiB;
}

ApiReply ApiRoutes::Handle(const ApiRequest& req) {
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> seg;
  if (!apiSegments(target, seg)) return message(404, "not found");
  if (openPing(req.method, seg, target)) return json(200, "");
  if (!authorized(req.authorization)) {
    bad_.Count(InputKind::request, "missing or wrong bearer token");
    return message(401, "unauthorized");
  }

  std::string plain;
  const std::string* body = &req.body;
  if (req.contentEncoding == "gzip") {
    if (!gunzip(req.body, plain) || plain.size() > kMaxBody) {
      bad_.Count(InputKind::request, "body is not valid gzip");
      return message(400, "bad gzip body");
    }
    body = &plain;
  } else if (!req.contentEncoding.empty() && req.contentEncoding != "identity") {
    bad_.Count(InputKind::request, "unknown content encoding");
    return message(415, "unsupported content encoding");
  }
  Json j;
  if (req.method == "PUT" || req.method == "POST") {
    j = Json::parse(*body, nullptr, false);
    if (j.is_discarded()) {
      bad_.Count(InputKind::request, std::string(path) + ": body is not JSON");
      return message(400, "body is not JSON");
    }
  }
  const Match m = findRoute(req.method, seg);
  if (!m.route) return message(404, "not found");
  Call call{j, path, m.host, m.agent, m.last, nowSecond(), {}, bad_};
  ApiReply reply = m.route->handler(call);
  if (reply.status == 200 && !call.batch.empty()) writer_.Submit(std::move(call.batch));
  return reply;
}

}  // namespace zurid::collect
