/*
 * Turns method calls into HTTP requests against the versioned API and hands back the response, the
 * error or both. The service methods only choose a verb, a path and a body; they all go through
 * makeRequest, which serialises the body, builds the URL, sends it through the transport and
 * judges the status. Reads that need a typed value go through getValue, which converts the decoded
 * JSON only after a successful call. Small helpers convert between string maps and JSON objects
 * and unwrap list replies.
 */
#include "delivery/api_client.h"

#include <zlib.h>

#include <cstring>
#include <mutex>

#include "util/deadline.h"
#include "util/record_json.h"
#include "util/strings.h"

namespace zurid::delivery {

namespace {

// Compresses the whole input in one pass. Window bits of 15 + 16 ask zlib for its largest window
// with a gzip header and trailer instead of the zlib ones, which is what the Content-Encoding
// "gzip" set in makeRequest promises.
util::Result<std::string> gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return util::Fail("gzip: cannot start the compressor");
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can complete without a loop that grows the buffer.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  // Only Z_STREAM_END means the stream was finished with its trailer; Z_OK here would mean output
  // is still pending.
  if (rc != Z_STREAM_END) return util::Fail("gzip: compression failed");
  return out;
}

// "Get", "Put", ...: how a failed request names its method in the error text.
std::string opName(std::string_view verb) {
  std::string s(verb);
  // Starts at 1 so the first letter keeps its case: "HEAD" becomes "Head". An empty verb skips the
  // loop.
  for (size_t i = 1; i < s.size(); ++i)
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// Judges the status alone; makeRequest also asks for a non-empty Location before it reports a
// redirect, so a 304 or a 302 without Location ends up as a plain status error.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Flattens a JSON object to strings. String values are taken without their quotes, others as their
// JSON text, so 5 becomes "5" and null becomes "null". Anything but an object, including the null
// left by an empty or unparsable body, gives an empty map.
std::map<std::string, std::string> toStringMap(const Json& j) {
  std::map<std::string, std::string> m;
  if (!j.is_object()) return m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    m[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
  }
  return m;
}

Json fromStringMap(const std::map<std::string, std::string>& m) {
  // Starting from an explicit object makes an empty map serialise as {} and not as null.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Lists of agents, commands and hosts come as {"data": [...]}.
Json unwrapData(const Json& j) {
  // A reply without the wrapper is passed on unchanged, so callers may receive something other
  // than an array, such as null after an empty body.
  if (j.is_object() && j.contains("data")) return j["data"];
  return j;
}

// Common prefix of the per-agent endpoints, to which callers append their suffix: host 7 and agent
// "x" with "/config" give "/hosts/7/agents/x/config".
std::string agentPath(uint64_t host, const std::string& agent) {
  return "/hosts/" + std::to_string(host) + "/agents/" + agent;
}

}  // namespace

// ---- JSON forms ----------------------------------------------------------------------------------

void to_json(Json& j, const Event& e) { util::rec::ToJson(j, e); }
void from_json(const nlohmann::json& j, Event& e) { util::rec::FromJson(j, e); }

void to_json(Json& j, const Query& q) { util::rec::ToJson(j, q); }
// The ordered and the default JSON types are distinct C++ types, so reading from either one needs
// its own overload.
void from_json(const Json& j, Query& q) { util::rec::FromJson(j, q); }
void from_json(const nlohmann::json& j, Query& q) { util::rec::FromJson(j, q); }

// ---- Responses and requests ---------------------------------------------------------------------

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMeta = "X-Hv-Meta-";
  std::map<std::string, std::string> m;
  for (const auto& [name, value] : Headers) {
    auto at = name.find(kMeta);
    if (at == std::string::npos) continue;
    // Cuts the prefix out wherever it was found, keeping what stands before and after it:
    // "X-Hv-Meta-Foo" gives "Foo". The search is case-sensitive.
    std::string key = name;
    key.erase(at, kMeta.size());
    m.try_emplace(key, value);  // the header's first value
  }
  return m;
}

std::string EncodeParams(const Params& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string_view s) {
    std::string out;
    // Iterating as unsigned char keeps bytes above 127 non-negative, which both isalnum and the
    // index into kHex rely on.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // High half first, then low half: a comma is 0x2C, so it becomes "%2C". Text in UTF-8 is
        // escaped byte by byte.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string q;
  for (const auto& [k, v] : params) {  // std::map: keys in sorted order
    if (!q.empty()) q += '&';
    q += escape(k) + "=" + escape(v);
  }
  return q;
}

// The services keep a raw pointer to this object, so it must stay at its address while they are
// used. The default headers built here, the bearer token among them, go out with each request.
Client::Client(const std::string& token, std::string baseURI, std::shared_ptr<net::Transport> transport)
    : baseURI_(std::move(baseURI)),
      transport_(transport ? std::move(transport)
                           : std::make_shared<net::Transport>(net::TransportOptions{})) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", "halvane-api-client/" + std::string(kLibraryVersion)},
  };
}

// Errors found before sending (compression, serialisation, URL) and transport failures return
// without a response. Once a response has arrived it is returned even when an error is set, so
// callers must test the error and not the presence of a response.
ApiResult Client::makeRequest(std::string_view verb, std::string_view endpoint, const Params& queryParams,
                              const Body& body, Json* decoded) {
  ApiResult out;
  std::string contentType = "application/json";
  std::string contentEncoding;
  // Stays unset for an empty body variant, which keeps "no body" distinct from a body of zero
  // bytes. The Content-Type header is sent in both cases.
  std::optional<std::string> payload;
  if (const auto* s = std::get_if<Stream>(&body)) {
    contentType = s->contentType;
    if (gzipEnabled && s->gzipIt) {
      auto z = gzip(s->data);
      if (!z) {
        out.error = z.error();
        return out;
      }
      contentEncoding = "gzip";
      payload = std::move(*z);
    } else {
      payload = s->data;
    }
  } else if (const auto* j = std::get_if<Json>(&body)) {
    // dump throws on strings that are not valid UTF-8; catching it here turns that into an
    // ordinary error result.
    try {
      payload = j->dump() + "\n";
    } catch (const Json::exception& e) {
      out.error = util::Error(std::string("json: ") + e.what());
      return out;
    }
  }

  // The "?" is added only when there are parameters. Endpoints that already carry their own query,
  // such as "/ping?auth=1", must therefore pass empty parameters.
  std::string query = queryParams.empty() ? "" : "?" + EncodeParams(queryParams);
  // The endpoint must begin with a slash, because none is added after the version: "/ping" becomes
  // the base URI followed by "/v2/ping".
  std::string urlText = baseURI_ + "/" + std::string(kApiVersion) + std::string(endpoint) + query;
  auto url = net::ParseURL(urlText);
  if (!url) {
    out.error = url.error();
    return out;
  }
  net::HttpRequest req;
  req.method = std::string(verb);
  req.url = *url;
  for (const auto& [k, v] : Headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", contentType);
  if (!contentEncoding.empty()) req.headers.emplace_back("Content-Encoding", contentEncoding);
  req.body = std::move(payload);

  // The transport takes an absolute deadline, so the timeout is added to the current time for each
  // call.
  auto resp = transport_->RoundTrip(req, util::SystemNow() + timeout);
  const std::string op = opName(verb) + " \"" + url->Redacted() + "\": ";
  if (!resp) {
    out.error = util::Error(op + resp.error().msg);
    return out;
  }
  // Must be worked out before the next statement moves the headers out of resp.
  const bool redirect = isRedirect(resp->status) && !resp->Header("Location").empty();
  ApiResponse r{resp->status, resp->statusText, std::move(resp->headers), std::move(resp->body)};
  // Tested before the general status check, since a redirect is also above 299 and would otherwise
  // lose its specific message.
  if (redirect) {
    out.error = util::Error(op + std::string(kNoRedirects));
  } else if (r.StatusCode > 299) {
    out.error = util::Error("HTTP Status Code: " + r.Status);
  }
  // Parsing with exceptions turned off yields a discarded value on bad JSON; *decoded then keeps
  // what the caller put there, and the call's outcome does not change.
  if (decoded && !r.Body.empty()) {
    auto parsed = Json::parse(r.Body, nullptr, false);
    if (!parsed.is_discarded()) *decoded = std::move(parsed);
  }
  out.response = std::move(r);
  return out;
}

std::shared_ptr<Client> NewClient(const std::string& token, std::string baseURI,
                                  std::shared_ptr<net::Transport> transport) {
  return std::make_shared<Client>(token, std::move(baseURI), std::move(transport));
}

// ---- Endpoints --------------------------------------------------------------------------------

namespace {
// Shared path of the reading endpoints. On an error the value stays default-constructed and
// convert is not run, so an error body is never mistaken for data. convert must cope with a null
// value, which is what it gets when a successful reply has no usable JSON.
template <class T>
ApiValue<T> getValue(Client* c, std::string_view endpoint, const Params& params, T (*convert)(const Json&)) {
  ApiValue<T> v;
  Json j;
  v.result = c->makeRequest("GET", endpoint, params, {}, &j);
  if (v.result.ok()) v.value = convert(j);
  return v;
}
}  // namespace

ApiResult AgentsService::CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status) {
  return c->makeRequest("POST", agentPath(host, agent) + "/checkin", {}, Json(status), nullptr);
}

ApiValue<std::map<std::string, std::string>> AgentsService::GetConfig(uint64_t hostID,
                                                                      const std::string& agentType) {
  return getValue(c, agentPath(hostID, agentType) + "/config", {}, toStringMap);
}

// Writes to "/config/current", the path GetCurrentConfig reads; SetConfig and GetConfig use
// "/config" instead.
ApiResult AgentsService::ReportConfig(uint64_t hostID, const std::string& agentType,
                                      const std::map<std::string, std::string>& config) {
  return c->makeRequest("PUT", agentPath(hostID, agentType) + "/config/current", {}, fromStringMap(config),
                        nullptr);
}

// The data may hold arbitrary bytes, which a JSON string cannot, so it travels as one
// Base64-encoded JSON string.
ApiResult AgentsService::SendProfile(uint64_t host, const std::string& agent, const std::string& profile,
                                     const std::string& data) {
  return c->makeRequest("POST", agentPath(host, agent) + "/profiles/" + profile, {},
                        Json(util::Base64Encode(data)), nullptr);
}

ApiValue<Json> AgentsService::List(uint64_t host) {
  return getValue(c, "/hosts/" + std::to_string(host) + "/agents", {}, unwrapData);
}

ApiResult AgentsService::Put(uint64_t host, const Json& agents) {
  return c->makeRequest("PUT", "/hosts/" + std::to_string(host) + "/agents", {}, agents, nullptr);
}

ApiValue<Json> AgentsService::ListCommands(uint64_t host, const std::string& agentType) {
  return getValue(c, agentPath(host, agentType) + "/commands", {}, unwrapData);
}

ApiResult AgentsService::UpdateCommand(uint64_t host, const std::string& agentType,
                                       const std::string& commandId, const Json& command) {
  return c->makeRequest("PUT", agentPath(host, agentType) + "/commands/" + commandId, {}, command, nullptr);
}

ApiResult AgentsService::SetConfig(uint64_t host, const std::string& agent,
                                   const std::map<std::string, std::string>& config) {
  return c->makeRequest("PUT", agentPath(host, agent) + "/config", {}, fromStringMap(config), nullptr);
}

ApiValue<std::map<std::string, std::string>> AgentsService::GetCurrentConfig(uint64_t hostID,
                                                                             const std::string& agentType) {
  return getValue(c, agentPath(hostID, agentType) + "/config/current", {}, toStringMap);
}

// The log id is part of the endpoint, hence the empty parameters. The text goes as a plain stream
// and is compressed unless gzipEnabled is off.
ApiResult AgentsService::SendLog(uint64_t hostID, const std::string& agentType, uint64_t logID,
                                 std::string text) {
  return c->makeRequest("POST", agentPath(hostID, agentType) + "/log?id=" + std::to_string(logID), {},
                        Stream{std::move(text), "text/plain", true}, nullptr);
}

ApiResult EventsService::Create(const Event& event) {
  return c->makeRequest("POST", "/events", {}, Json(event), nullptr);
}

ApiValue<Json> HostsService::List(const Params& filters) {
  return getValue(c, "/hosts", filters, unwrapData);
}

// Decodes straight into the value, bypassing getValue, so the value can hold the JSON body of an
// error reply too; check the result first.
ApiValue<Json> HostsService::Create(const Json& host) {
  ApiValue<Json> v;
  v.result = c->makeRequest("POST", "/hosts", {}, host, &v.value);
  return v;
}

ApiValue<std::map<std::string, std::string>> HostsService::GetConfig(uint64_t hostID) {
  return getValue(c, "/hosts/" + std::to_string(hostID) + "/config", {}, toStringMap);
}

ApiValue<std::map<std::string, std::string>> HostsService::GetCredentials(uint64_t hostID,
                                                                          const std::string& hostType) {
  // Refused locally: no request is made, and the result has an error but no response.
  if (hostType.empty()) return {{}, {std::nullopt, util::Error(std::string(kErrEmptyHostType))}};
  return getValue(c, "/hosts/" + std::to_string(hostID) + "/credentials?type=" + hostType, {}, toStringMap);
}

ApiResult HostsService::SetCredentials(uint64_t hostID, const std::string& hostType,
                                       const std::map<std::string, std::string>& creds) {
  if (hostType.empty()) return {std::nullopt, util::Error(std::string(kErrEmptyHostType))};
  return c->makeRequest("PUT", "/hosts/" + std::to_string(hostID) + "/credentials?type=" + hostType, {},
                        fromStringMap(creds), nullptr);
}

ApiResult HostsService::ModifyProperties(uint64_t hostId, const Json& changes) {
  return c->makeRequest("PUT", "/hosts/" + std::to_string(hostId), {}, changes, nullptr);
}

ApiResult HostsService::ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables) {
  return c->makeRequest("PUT", "/hosts/" + std::to_string(host) + "/variables", {}, fromStringMap(variables),
                        nullptr);
}

ApiResult MetricsService::AddSeries(const Json& metrics) {
  return c->makeRequest("POST", "/metrics/series", {}, metrics, nullptr);
}

// HEAD requests without a decode target: the outcome lies in the status and error alone.
ApiResult PingService::Ping() { return c->makeRequest("HEAD", "/ping", {}, {}, nullptr); }
ApiResult PingService::AuthPing() { return c->makeRequest("HEAD", "/ping?auth=1", {}, {}, nullptr); }

ApiResult QueriesService::Create(const Query& query) {
  return c->makeRequest("POST", "/queries", {}, Json(query), nullptr);
}

// Same path as Create, but PUT with a JSON array; an empty vector is sent as [].
ApiResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c->makeRequest("PUT", "/queries", {}, Json(queries), nullptr);
}

ApiResult QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return c->makeRequest("POST", "/queries/samples", {}, Json(samples), nullptr);
}

// Query 7 with hosts 1 and 2, from 100 until 200, yields "from=100&host=1%2C2&query=7&until=200".
// The host parameter is present even when no hosts are given, while nest and limit appear only
// when set; a limit of zero or less is left out.
ApiValue<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& f) {
  Params p;
  p["query"] = std::to_string(f.Query);
  std::string hosts;
  for (auto h : f.Hosts) {
    if (!hosts.empty()) hosts += ',';
    hosts += std::to_string(h);
  }
  p["host"] = hosts;
  p["from"] = std::to_string(f.From);
  p["until"] = std::to_string(f.Until);
  if (f.NestText) p["nest"] = "text";
  if (f.Limit > 0) p["limit"] = std::to_string(f.Limit);
  // The template argument is spelled out because it cannot be deduced from a lambda, which
  // converts to the function pointer only once T is known. A reply that is not an array gives an
  // empty list.
  return getValue<std::vector<QuerySample>>(c, "/queries/samples", p, [](const Json& j) {
    std::vector<QuerySample> v;
    if (j.is_array())
      for (const auto& s : j) v.push_back(s.get<QuerySample>());
    return v;
  });
}

}  // namespace zurid::delivery
