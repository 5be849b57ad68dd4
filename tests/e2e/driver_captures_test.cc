// da-zurid-events over captures of real drivers (libpq pipelines, psycopg, node-postgres, JDBC,
// pgx), held against the events the server's answers call for: NAME.expected.jsonl beside each
// capture, derived from the wire by scripts/expected-events. Per client port the tool must report
// exactly the expected multiset of (action, query id, SQLSTATE) for Parse and Execute, the simple
// queries by count and error codes, and the notifications by count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "events_tool.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kDrivers = fs::path(ZURID_SOURCE_DIR) / "testdata/pgsql/drivers";
// The throw-away server the captures were recorded against.
const std::string kBinding = "127.0.0.1:58432,[::1]:58432";

using Key = std::tuple<std::string, std::string, std::string>;  // action, query id, SQLSTATE
using Bag = std::map<Key, long>;

std::string str(const json& e, const char* field) {
  auto it = e.find(field);
  return it == e.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

// Each byte of 0x80 and above as U+FFFD: the independent decode keeps texts that way, so texts
// are compared in that form on both sides.
std::string mangle(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
  return out;
}

// a - b, keeping what is left over.
template <class K>
std::map<K, long> minus(const std::map<K, long>& a, const std::map<K, long>& b) {
  std::map<K, long> out;
  for (auto& [k, n] : a) {
    auto it = b.find(k);
    long left = n - (it == b.end() ? 0 : it->second);
    if (left > 0) out[k] = left;
  }
  return out;
}

struct Expected {
  Bag extended;                        // prepare and execute
  std::map<std::string, long> simple;  // SQLSTATEs of simple queries ("" when none)
  std::set<std::string> simpleTexts;   // their texts, mangled
  long notifications = 0;
};

struct Got {
  Bag extended;
  std::map<std::string, long> simple;
  long notifications = 0;
  std::vector<json> events;
};

std::vector<json> runTool(const std::string& mode, const fs::path& cap) {
  return zurid::testing::RunEventsTool("--capture-mode " + mode + " --binding " + kBinding + " " +
                                       cap.string());
}

std::string describe(const Bag& bag, const std::map<std::string, std::string>& names) {
  std::vector<std::pair<long, Key>> items;
  long total = 0;
  for (auto& [k, n] : bag) items.emplace_back(n, k), total += n;
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::ostringstream o;
  o << total << " (";
  for (size_t i = 0; i < items.size() && i < 5; ++i) {
    auto& [n, k] = items[i];
    auto name = names.find(std::get<1>(k));
    std::string text = name == names.end() ? std::get<1>(k) : name->second;
    if (text.size() > 60) text = text.substr(0, 59) + "...";
    o << (i ? ", " : "") << std::get<0>(k) << " '" << text << "'"
      << (std::get<2>(k).empty() ? "" : " " + std::get<2>(k)) << (n > 1 ? " x" + std::to_string(n) : "");
  }
  o << (items.size() > 5 ? ", ...)" : ")");
  return o.str();
}

std::string describe(const std::map<std::string, long>& codes) {
  std::ostringstream o;
  o << "{";
  for (auto& [code, n] : codes) o << (o.tellp() > 1 ? ", " : "") << "'" << code << "': " << n;
  return o.str() + "}";
}

std::vector<std::string> captures() {
  std::vector<std::string> names;
  if (fs::is_directory(kDrivers))
    for (auto& f : fs::directory_iterator(kDrivers))
      if (f.path().extension() == ".pcap") names.push_back(f.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DriverCapture : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(DriverCapture, EventsMatchWhatTheServerDid) {
  const auto& [name, mode] = GetParam();
  std::map<std::string, Expected> want;
  std::set<std::string> tls;
  std::map<std::string, std::string> names;  // query id -> a text, for the messages
  {
    std::ifstream in(kDrivers / (name + ".expected.jsonl"));
    ASSERT_TRUE(in) << name << ".expected.jsonl is missing: run scripts/expected-events";
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line);
      std::string port = str(e, "port"), kind = str(e, "kind"), err = str(e, "error");
      Expected& w = want[port];
      if (kind == "tls")
        tls.insert(port);
      else if (kind == "notify")
        ++w.notifications;
      else if (kind == "simple") {
        ++w.simple[err];
        if (!str(e, "text").empty()) w.simpleTexts.insert(mangle(str(e, "text")));
      } else {
        ++w.extended[{kind, str(e, "query_id"), err}];
        if (e.contains("text")) names.emplace(str(e, "query_id"), str(e, "text"));
      }
    }
  }

  std::map<std::string, Got> got;
  for (auto& e : runTool(mode, kDrivers / (name + ".pcap"))) {
    std::string origin = str(e, "origin");
    got[origin.substr(origin.rfind(':') + 1)].events.push_back(std::move(e));
  }

  std::set<std::string> ports;
  for (auto& [p, w] : want) ports.insert(p);
  for (auto& [p, g] : got) ports.insert(p);
  for (const auto& p : ports) {
    if (tls.contains(p)) continue;  // encrypted: nothing to decode
    Expected& w = want[p];
    Got& g = got[p];
    Bag left = w.extended;
    for (auto& e : g.events) {
      std::string action = str(e, "action"), err = str(e, "error"), text = str(e, "text");
      Key k{action, str(e, "query_id"), err};
      if (action == "execute" && str(e, "verb") == "listen" && text.empty()) {
        ++g.notifications;
      } else if ((action == "prepare" || action == "execute") &&
                 (left[k] > 0 || !w.simpleTexts.contains(mangle(text)))) {
        --left[k];
        ++g.extended[k];
        names.emplace(std::get<1>(k), text.empty() ? str(e, "digest") : text);
      } else {  // a simple query, whatever its action (SQL PREPARE, EXECUTE, DEALLOCATE ...)
        ++g.simple[err];
      }
    }
    Bag missing = minus(w.extended, g.extended), extra = minus(g.extended, w.extended);
    EXPECT_TRUE(missing.empty()) << name << " " << mode << ": port " << p << ": missing "
                                 << describe(missing, names);
    EXPECT_TRUE(extra.empty()) << name << " " << mode << ": port " << p << ": extra "
                               << describe(extra, names);
    EXPECT_TRUE(w.simple == g.simple) << name << " " << mode << ": port " << p << ": simple: missing "
                                      << describe(minus(w.simple, g.simple)) << ", extra "
                                      << describe(minus(g.simple, w.simple)) << " (by error code)";
    EXPECT_EQ(g.notifications, w.notifications) << name << " " << mode << ": port " << p << ": notifications";
  }
}

std::string testName(const testing::TestParamInfo<DriverCapture::ParamType>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverCapture,
                         testing::Combine(testing::ValuesIn(captures()), testing::Values("sync", "async")),
                         testName);

}  // namespace
