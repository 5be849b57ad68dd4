#pragma once
// The client of the service's HTTPS API: one Client with the bearer token and the default
// headers, one request routine (makeRequest) and thin per-resource services, each endpoint a
// fixed method and path. Errors are returned to the caller, never logged here. One client is
// shared by every task; its fields are set at creation and only read afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "delivery/checkin_status.h"
#include "delivery/queries.h"
#include "delivery/task_status.h"
#include "metrics/query_sample.h"
#include "net/http_transport.h"
#include "util/error.h"
#include "util/record_table.h"

namespace zurid::delivery {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kLibraryVersion = "v0.2.4";
inline constexpr std::string_view kNoRedirects = "api-client does not follow HTTP redirects";
inline constexpr std::string_view kErrEmptyHostType = "empty host type";

// ---- Bodies ------------------------------------------------------------------------------------

// An event of the agent's life (start-up, ...), as the API takes it.
struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
};

// The table: name, (no binary form), member, JSON key, omitted when empty, JSON form.
namespace event_fields {
using util::rec::Field;
using util::rec::JsonForm;
using util::rec::kJsonOnly;
inline constexpr auto kTable = std::tuple{
    Field{"Start", kJsonOnly, &Event::Start, "start"},
    Field{"UUID", kJsonOnly, &Event::UUID, "uuid"},
    Field{"Host", kJsonOnly, &Event::Host, "host"},
    Field{"Type", kJsonOnly, &Event::Type, "type"},
    Field{"Category", kJsonOnly, &Event::Category, "category", true},
    Field{"Metric", kJsonOnly, &Event::Metric, "metric"},
    Field{"Duration", kJsonOnly, &Event::Duration, "duration"},
    Field{"Level", kJsonOnly, &Event::Level, "level"},
    Field{"Score", kJsonOnly, &Event::Score, "score"},
    Field{"Digest", kJsonOnly, &Event::Digest, "digest", false, JsonForm::decimal},
    Field{"Message", kJsonOnly, &Event::Message, "message"},
    Field{"Meta", kJsonOnly, &Event::Meta, "meta"},
    Field{"Action", kJsonOnly, &Event::Action, "action", true},
};
}  // namespace event_fields
constexpr const auto& RecordFields(std::type_identity<Event>) { return event_fields::kTable; }

using metrics::QuerySample;

// Which samples Queries.ListSamples asks for.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts;
  uint32_t From = 0, Until = 0;
  bool NestText = false;
  int Limit = 0;
};

void to_json(Json& j, const Event& e);
void from_json(const nlohmann::json& j, Event& e);
void to_json(Json& j, const Query& q);
void from_json(const Json& j, Query& q);
void from_json(const nlohmann::json& j, Query& q);

// The endpoints this agent never calls take and give their bodies as JSON values (agents,
// commands, hosts, metric series); lists arrive wrapped as {"data": [...]} and are unwrapped.

// A request body passed through as bytes (a log text), optionally gzip-compressed.
struct Stream {
  std::string data;
  std::string contentType;
  bool gzipIt = false;
};

using Body = std::variant<std::monostate, Json, Stream>;
using Params = std::map<std::string, std::string>;

// The HTTP response of a call.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  net::HeaderList Headers;
  std::string Body;

  // Every header whose name contains "X-Hv-Meta-": the name without that first occurrence →
  // the header's first value.
  std::map<std::string, std::string> Meta() const;
};

// The outcome of a call: the response whenever one arrived (also with an error, e.g. a status
// above 299), and the error.
struct ApiResult {
  std::optional<ApiResponse> response;
  std::optional<util::Error> error;
  bool ok() const { return !error; }
};

// (Its implicit members may allocate, as every container's do: not an escape worth a wrapper.)
template <class T>
struct ApiValue {  // NOLINT(bugprone-exception-escape)
  T value{};
  ApiResult result;
};

class Client;

struct AgentsService {
  Client* c;
  ApiResult CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status);
  ApiValue<std::map<std::string, std::string>> GetConfig(uint64_t hostID, const std::string& agentType);
  ApiResult ReportConfig(uint64_t hostID, const std::string& agentType,
                         const std::map<std::string, std::string>& config);
  ApiResult SendProfile(uint64_t host, const std::string& agent, const std::string& profile,
                        const std::string& data);
  ApiValue<Json> List(uint64_t host);
  ApiResult Put(uint64_t host, const Json& agents);
  ApiValue<Json> ListCommands(uint64_t host, const std::string& agentType);
  ApiResult UpdateCommand(uint64_t host, const std::string& agentType, const std::string& commandId,
                          const Json& command);
  ApiResult SetConfig(uint64_t host, const std::string& agent,
                      const std::map<std::string, std::string>& config);
  ApiValue<std::map<std::string, std::string>> GetCurrentConfig(uint64_t hostID,
                                                                const std::string& agentType);
  ApiResult SendLog(uint64_t hostID, const std::string& agentType, uint64_t logID, std::string text);
};

struct EventsService {
  Client* c;
  ApiResult Create(const Event& event);
};

struct HostsService {
  Client* c;
  ApiValue<Json> List(const Params& filters);
  ApiValue<Json> Create(const Json& host);
  ApiValue<std::map<std::string, std::string>> GetConfig(uint64_t hostID);
  ApiValue<std::map<std::string, std::string>> GetCredentials(uint64_t hostID, const std::string& hostType);
  ApiResult SetCredentials(uint64_t hostID, const std::string& hostType,
                           const std::map<std::string, std::string>& creds);
  ApiResult ModifyProperties(uint64_t hostId, const Json& changes);
  ApiResult ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables);
};

struct MetricsService {
  Client* c;
  ApiResult AddSeries(const Json& metrics);
};

struct PingService {
  Client* c;
  ApiResult Ping();
  ApiResult AuthPing();
};

struct QueriesService {
  Client* c;
  ApiResult Create(const Query& query);
  ApiResult BulkCreate(const std::vector<Query>& queries);
  ApiResult AddSamples(const std::vector<QuerySample>& samples);
  ApiValue<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);
};

class Client {
 public:
  // Requests go to `baseURI` (the prefix of every request URL, option api-uri) through
  // `transport`: the one start-up made for the configured proxy, or a direct one of its own
  // when empty.
  Client(const std::string& token, std::string baseURI, std::shared_ptr<net::Transport> transport = nullptr);

  const std::string& BaseURI() const { return baseURI_; }

  // One request: JSON bodies end with a line feed; streams go as they are (gzip-compressed
  // when both the client and the stream allow it); parameters form a sorted query string;
  // redirects are refused; a status above 299 is an error "HTTP Status Code: <status line>";
  // the body is decoded into *decoded whatever the status (decoding errors are ignored).
  ApiResult makeRequest(std::string_view verb, std::string_view endpoint, const Params& queryParams,
                        const Body& body, Json* decoded);

  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  bool gzipEnabled = true;
  util::Duration timeout = std::chrono::seconds(60);

 private:
  std::string baseURI_;
  std::shared_ptr<net::Transport> transport_;
};

std::shared_ptr<Client> NewClient(const std::string& token, std::string baseURI,
                                  std::shared_ptr<net::Transport> transport = nullptr);

// Form encoding of query parameters, keys in sorted order ("a=1&b=2").
std::string EncodeParams(const Params& params);

}  // namespace zurid::delivery
