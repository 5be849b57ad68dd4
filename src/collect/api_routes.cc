#include "collect/api_routes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "delivery/api_client.h"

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

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
template <class T>
T num(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return T{};
  return it->get<T>();
}
uint64_t u64(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_string()) {
    uint64_t v = 0;
    parseU64(it->get<std::string>(), v);
    return v;
  }
  return it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

bool ApiRoutes::authorized(const std::string& header) const {
  const std::string want = "Bearer " + token_;
  return header.size() == want.size() && CRYPTO_memcmp(header.data(), want.data(), want.size()) == 0;
}

bool ApiRoutes::Admits(std::string_view method, std::string_view target,
                       const std::string& authorization) const {
  const auto q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto seg = segments(target.substr(0, q));
  if (method == "HEAD" && seg.size() == 3 && seg[0] == "api" && seg[1] == "v2" && seg[2] == "ping" &&
      query.find("auth=1") == std::string_view::npos)
    return true;
  return authorized(authorization);
}

std::size_t ApiRoutes::BodyLimit(std::string_view method, std::string_view target) {
  constexpr std::size_t MiB = std::size_t(1) << 20;
  auto seg = segments(target.substr(0, target.find('?')));
  if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "v2") seg.erase(seg.begin(), seg.begin() + 2);
  if (method == "PUT" && seg.size() == 1 && seg[0] == "queries") return 16 * MiB;
  if (method == "POST" && seg.size() == 2 && seg[0] == "queries" && seg[1] == "samples") return 8 * MiB;
  if (method == "POST" && seg.size() == 6 && seg[0] == "hosts" && seg[4] == "profiles") return 32 * MiB;
  return MiB;
}

ApiReply ApiRoutes::Handle(const ApiRequest& req) {
  std::string_view target = req.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto seg = segments(path);
  if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v2") return message(404, "not found");
  seg.erase(seg.begin(), seg.begin() + 2);
  // The unauthenticated ping is the one call that needs no token.
  if (req.method == "HEAD" && seg.size() == 1 && seg[0] == "ping" &&
      query.find("auth=1") == std::string_view::npos)
    return json(200, "");
  if (!authorized(req.authorization)) {
    bad_.Count(InputKind::request, "missing or wrong bearer token");
    return message(401, "unauthorized");
  }
  if (req.method == "HEAD" && seg.size() == 1 && seg[0] == "ping") return json(200, "");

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
  const bool wantsBody = req.method == "PUT" || req.method == "POST";
  if (wantsBody) {
    j = Json::parse(*body, nullptr, false);
    if (j.is_discarded()) {
      bad_.Count(InputKind::request, std::string(path) + ": body is not JSON");
      return message(400, "body is not JSON");
    }
  }
  auto badShape = [&](std::string_view what) {
    bad_.Count(InputKind::request, std::string(path) + ": " + std::string(what));
    return message(400, what);
  };
  const uint32_t now = nowSecond();
  Batch b;

  if (req.method == "PUT" && seg.size() == 1 && seg[0] == "queries") {
    if (!j.is_array()) return badShape("expected a list of queries");
    for (const auto& e : j) {
      if (!e.is_object()) return badShape("expected a list of queries");
      delivery::Query qr;
      delivery::from_json(e, qr);
      b.families.push_back(FamilyRow{qr.Id, qr.Digest, now});
    }
    writer_.Submit(std::move(b));
    return json(200);
  }
  if (req.method == "POST" && seg.size() == 2 && seg[0] == "queries" && seg[1] == "samples") {
    if (!j.is_array()) return badShape("expected a list of samples");
    for (const auto& e : j) {
      if (!e.is_object()) return badShape("expected a list of samples");
      delivery::QuerySample s;
      delivery::from_json(e, s);
      b.samples.push_back(SampleRow{s.Ts ? s.Ts : now, s.Host, s.Query, s.Database, s.User, s.Origin,
                                    s.Latency, s.Text, s.Truncated, s.SampleError, s.SampleWarnings,
                                    s.ConnectionId});
    }
    writer_.Submit(std::move(b));
    return json(200);
  }
  if (req.method == "POST" && seg.size() == 1 && seg[0] == "events") {
    if (!j.is_object()) return badShape("expected an event");
    b.events.push_back(EventRow{now, u64(j, "host"), num<uint32_t>(j, "start"), str(j, "uuid"),
                                str(j, "type"), str(j, "category"), str(j, "metric"),
                                num<double>(j, "duration"), str(j, "level"), num<double>(j, "score"),
                                u64(j, "digest"), str(j, "message"), str(j, "meta"), str(j, "action")});
    writer_.Submit(std::move(b));
    return json(200);
  }
  // /hosts/<id>/agents/<name>/...
  uint64_t host = 0;
  if (seg.size() >= 4 && seg[0] == "hosts" && parseU64(seg[1], host) && seg[2] == "agents") {
    const std::string agent(seg[3]);
    const auto rest = std::vector<std::string_view>(seg.begin() + 4, seg.end());
    if (req.method == "POST" && rest.size() == 1 && rest[0] == "checkin") {
      if (!j.is_object()) return badShape("expected an agent status");
      Json tasks = j.contains("tasks") && j["tasks"].is_array() ? j["tasks"] : Json::array();
      b.checkins.push_back(CheckinRow{now, host, agent, num<int64_t>(j, "pid"), str(j, "version"),
                                      num<uint32_t>(j, "started"), str(j, "sha"), tasks.dump()});
      writer_.Submit(std::move(b));
      return json(200);
    }
    if (req.method == "GET" && rest.size() == 1 && rest[0] == "config") {
      // No settings are kept here for agents: they run on their own.
      return json(200, "{}");
    }
    if (req.method == "PUT" && rest.size() == 2 && rest[0] == "config" && rest[1] == "current") {
      if (!j.is_object()) return badShape("expected a configuration object");
      b.configs.push_back(ConfigRow{now, host, agent, j.dump()});
      writer_.Submit(std::move(b));
      return json(200);
    }
    if (req.method == "POST" && rest.size() == 2 && rest[0] == "profiles") {
      std::string data;
      if (!j.is_string() || !decodeBase64(j.get<std::string>(), data))
        return badShape("expected base64 profile data");
      b.profiles.push_back(ProfileRow{now, host, agent, std::string(rest[1]), std::move(data)});
      writer_.Submit(std::move(b));
      return json(200);
    }
  }
  return message(404, "not found");
}

}  // namespace zurid::collect
