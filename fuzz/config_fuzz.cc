// Configuration input from outside the process: JSON configuration files, command-line
// arguments and environment entries, and the value texts they carry. The first byte picks the
// entry point; the rest is the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/text_forms.h"

namespace {

using namespace zurid;

// Thrown by the Exit hook, so a request to end the process unwinds out of the parser instead of
// stopping the fuzzer.
struct Exited {};

// One option per value type, each bound to a field here by address, so the object must stay in
// place while cfg is used. Each input that needs one builds its own, so no value carries over to
// the next.
struct Registry {
  Registry() {
    cfg.Name = "fuzz";
    cfg.EnvPrefix = "HV";
    cfg.Out = &out;
    cfg.Exit = [](int) { throw Exited{}; };
    // An empty environment keeps a run dependent on the input bytes alone, which lets a failure be
    // replayed.
    cfg.Environ = [] { return std::vector<std::string>{}; };
    cfg.Add(&b, "bool", "");
    cfg.Add(&i, "int", "");
    cfg.Add(&i32, "int32", "");
    cfg.Add(&u, "uint", "");
    cfg.Add(&f, "float", "");
    cfg.Add(&d, "duration", "");
    cfg.Add(&s, "string", "");
    cfg.Add(&choice, "choice", "");
    cfg.Add(&list, "list", "");
  }
  config::Config cfg;
  std::ostringstream out;
  bool b = false;
  int64_t i = 0;
  int i32 = 0;
  uint64_t u = 0;
  double f = 0;
  util::Duration d{};
  std::string s;
  config::StringChoose choice = config::NewStringChoose("auto", {"false", "true"});
  config::StringSlice list;
};

// Keeps empty pieces: "a\n\nb" gives "a", "", "b", and an empty text gives one empty string, so
// the result is never empty.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps all 256 byte values onto the four cases: 5 % 4 = 1 takes the command line.
  switch (data[0] % 4) {
    case 0: {  // a configuration file
      Registry r;
      (void)r.cfg.ApplyFileContent(text);
      (void)r.cfg.CurrentConfig();
      r.cfg.Usage(true);
      break;
    }
    case 1: {  // command-line arguments, one per line
      Registry r;
      // Only Exited is expected here; another exception escapes and counts as a crash. After an
      // exit the configuration is still read, in whatever state parsing left it.
      try {
        (void)r.cfg.Parse(Split(text, '\n'));
      } catch (const Exited&) {
      }
      (void)r.cfg.CurrentConfig();
      break;
    }
    case 2: {  // environment entries
      Registry r;
      r.cfg.SetMultiple(config::Normalize("HV", Split(text, '\n')));
      (void)r.cfg.CurrentConfig();
      break;
    }
    case 3: {  // value texts: what parses must print in a form that parses back the same
      const std::string s(text);
      if (auto dur = util::ParseDuration(s)) {
        auto back = util::ParseDuration(util::FormatDuration(*dur));
        Check(back.has_value() && *back == *dur);
      }
      // NaN compares unequal even to itself, so it would fail the round trip.
      if (auto v = config::ParseFloat(s); v && !std::isnan(*v)) {
        auto back = config::ParseFloat(util::FormatFloat(*v));
        Check(back.has_value() && *back == *v);
        auto plain = config::ParseFloat(util::FormatFloatPlain(*v));
        // Infinities are excused from the plain form only; the check above still covers them.
        Check(std::isinf(*v) || (plain.has_value() && *plain == *v));
      }
      if (auto n = config::ParseInt(s)) {
        auto back = config::ParseInt(std::to_string(*n));
        Check(back.has_value() && *back == *n);
      }
      (void)config::ParseUint(s);
      (void)config::ParseBool(s);
      const std::string q = util::Quote(s);
      // The size test matters: a lone quote would pass as both front and back.
      Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
      break;
    }
  }
  return 0;
}
