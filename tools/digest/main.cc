// da-zurid-digest: reads JSON lines {"sql": "..."} on standard input and writes, for each, the
// digest, verb, query id and comment tags that the agent computes for that statement:
//   {"digest": "...", "verb": "...", "id": "<decimal>", "tags": [["name", "value"], ...]}
// A line that is not valid JSON (or has no string "sql") gives {"error": "..."}; blank lines
// are skipped. Users run it to find the id of a statement they see in their metrics.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "digest/ident.h"
#include "digest/pgsql_digest.h"
#include "digest/settings.h"
#include "json_out.h"

namespace {

constexpr const char* kUsage =
    "usage: da-zurid-digest [options] < statements.jsonl\n"
    "Reads one JSON object {\"sql\": \"...\"} per line and writes one JSON line per input:\n"
    "  {\"digest\": ..., \"verb\": ..., \"id\": \"<decimal query id>\", \"tags\": [[name, value], ...]}\n"
    "Bytes of the digest that are not valid UTF-8 are written as \\udcXX escapes.\n"
    "Options (the agent's defaults and meanings):\n"
    "  --max-digest-length N      Max length of query text to be digested (-1=infinite) (default 2048)\n"
    "  --tag-delimiters XY        A 2-character string representing the delimiters between\n"
    "                             name-value pairs and tags, respectively (default \"= \")\n"
    "  --digest-pfx-collapse L    List of comma separated prefixes that trigger aggresive digesting\n"
    "                             of the rest of the identifier (default \"temp_,tmp_\")\n"
    "  --tag-blacklist L          List of comma separated tags to be ignored (default empty)\n";

// Returns the exit status so that callers can report and leave in one statement.
int usageError(const std::string& msg) {
  std::fprintf(stderr, "da-zurid-digest: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

// Errors about a line go to standard output as JSON, so each input line that is not blank still
// has exactly one output line. The message may quote broken input bytes, which the escaping keeps
// valid.
void writeError(const std::string& msg) {
  std::string out = "{\"error\": ";
  zurid::tools::AppendJsonString(out, msg);
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

// Reads all options and builds the settings before touching standard input, then handles each line
// on its own: a bad line gives an error object and the loop goes on.
static int run(int argc, char** argv) {
  int64_t maxLen = 2048;
  std::string delimiters = "= ";
  // Giving --digest-pfx-collapse replaces these defaults; it does not add to them.
  std::vector<std::string> prefixes = zurid::digest::DefaultDigestPrefixes();
  std::vector<std::string> blacklist;

  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!arg.starts_with("-")) return usageError("unexpected argument " + std::string(arg));
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string name(arg), value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else if (k + 1 < argc) {
      // Taken even with a leading dash, which is what makes "--max-digest-length -1" work.
      value = argv[++k];
    } else {
      return usageError("flag needs an argument: -" + name);
    }
    if (name == "max-digest-length") {
      try {
        size_t used = 0;
        maxLen = std::stoll(value, &used);
        // stoll stops at the first character that is not a digit: for "12x" it uses 2 of 3
        // characters. The throw joins that case with stoll's own errors for no number or one out
        // of range.
        if (used != value.size()) throw std::invalid_argument(value);
      } catch (const std::exception&) {
        return usageError("invalid value \"" + value + "\" for flag -max-digest-length");
      }
    } else if (name == "tag-delimiters") {
      delimiters = value;
    } else if (name == "digest-pfx-collapse" || name == "tag-blacklist") {
      // Same list syntax as the agent's option.
      zurid::config::StringSlice list;
      // An error counts only for a value that is not empty; the empty one is turned into an empty
      // list below.
      if (auto r = list.Set(value); !r) {
        if (!value.empty())
          return usageError(fmt::format("invalid value \"{}\" for flag -{}: {}", value, name, r.error().msg));
        list.items.clear();  // an empty value means an empty list here
      }
      (name == "tag-blacklist" ? blacklist : prefixes) = list.items;
    } else {
      // Reached only after a value was found, so an unknown flag at the very end is reported as
      // needing an argument instead.
      return usageError("flag provided but not defined: -" + name);
    }
  }
  // Values that parsed but do not make valid settings are refused here, still as a usage error.
  auto settings = zurid::digest::Settings::Make(maxLen, delimiters, prefixes, blacklist);
  if (!settings) return usageError(settings.error().msg);

  // Kept outside the loop so that their memory is reused from line to line.
  std::string line, scratch, out;
  std::vector<zurid::digest::Tag> tags;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      writeError(e.what());
      continue;
    }
    // The order matters: contains keeps operator[] from being used on a missing key, which would
    // insert a null.
    if (!doc.is_object() || !doc.contains("sql") || !doc["sql"].is_string()) {
      writeError("expected an object with a string field \"sql\"");
      continue;
    }
    // Digest takes a span of writable characters, so it gets a buffer of its own, which stays
    // unchanged until the output line has been built.
    scratch = doc["sql"].get<std::string>();
    // Tags of the previous statement would otherwise be at risk of appearing again.
    tags.clear();
    auto r =
        zurid::digest::pgsql::Digest(*settings, std::span<char>(scratch.data(), scratch.size()), {}, &tags);
    out = "{\"digest\": ";
    zurid::tools::AppendJsonString(out, r.digest);
    out += ", \"verb\": ";
    zurid::tools::AppendJsonString(out, r.verb);
    // The id is computed from the raw digest bytes, not from the escaped text. It is written as a
    // string because many JSON readers hold numbers as doubles, exact only up to 2 to the 53rd.
    out += ", \"id\": \"" + std::to_string(zurid::digest::IDFromString(r.digest)) + "\", \"tags\": [";
    for (size_t t = 0; t < tags.size(); ++t) {
      // The separator goes before every tag but the first, so two tags give [["a", "b"], ["c",
      // "d"]].
      out += t ? ", [" : "[";
      zurid::tools::AppendJsonString(out, tags[t].Name);
      out += ", ";
      zurid::tools::AppendJsonString(out, tags[t].Value);
      out += "]";
    }
    out += "]}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  // A failure nobody expected (out of memory, a broken stdout) ends the run with a line, not abort().
  try {
    // Status 1 is left for failures that escape run; usage errors come back through here as 2.
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "da-zurid-digest: %s\n", e.what());
  } catch (...) {
    std::fputs("da-zurid-digest: unknown failure\n", stderr);
  }
  return 1;
}
