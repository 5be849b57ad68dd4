/*
 * Fills a program's options from its arguments, the environment and JSON files, all through one
 * FlagSet that Init creates on first use. Parse runs the sources in that order; a successful
 * assignment marks the option as set, and the environment and file steps skip marked options,
 * which is what gives the earlier source precedence. Variable names and JSON values are first
 * turned into plain text, so both go through FlagSet::Set and its range rules. Names that match no
 * option are gathered per source and end up in one warning.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "log/log.h"
#include "util/error.h"
#include "util/text_forms.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace zurid::config {
namespace {

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The kernel ends each argument with a NUL byte. "prog\0-h\0" splits at 4 and 7 into "prog" and
// "-h", and start then reaches the size, 8, which ends the loop. Empty arguments are kept as empty
// strings, and a file that cannot be opened yields an empty list.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx: "é" is
// the two bytes C3 A9 and counts as one. Column widths and the length of a mask depend on it.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string PadRight(std::string s, size_t width) {
  size_t n = RuneCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// "open <path>: no such file or directory".
std::string OpenError(const std::string& path, int err) {
  return "open " + path + ": " + util::ErrnoTextLower(err);
}

// Also bounds the recursion in FormatJsonValue, which goes one call deeper for each nested array
// or object.
constexpr int kMaxJsonDepth = 1000;

// Opening and reading fail apart because readFiles may skip a file that is absent, but reports one
// that opens and then does not read.
enum class ReadResult { kOk, kOpenFailed, kReadFailed };

// Appends to `out`, so the caller passes an empty string. `err` is written on failure alone.
ReadResult ReadWholeFile(const std::string& path, std::string& out, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return ReadResult::kOpenFailed;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      err = errno;
      ::close(fd);
      return ReadResult::kReadFailed;
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return ReadResult::kOk;
}

// "invalid value "abc" for flag -max-conn from environment variable HV_MAX_CONN: <why>": the
// command line's wording with the source added, so an operator knows where to look.
util::Error BadValue(std::string_view value, std::string_view name, std::string_view source,
                     const util::Error& why) {
  return util::Error("invalid value " + util::Quote(value) + " for flag -" + std::string(name) + " " +
                     std::string(source) + ": " + why.msg);
}

std::string JsonDecodeError(const nlohmann::json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
  std::string msg = e.what();
  // A message without the leading tag, or without its closing "] ", is kept whole.
  if (!msg.empty() && msg[0] == '[') {
    if (size_t close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

}  // namespace

Config::Config()
    : Out(&std::cout),
      Exit([](int code) {
        // Only at start-up (usage, version), before any other thread: nothing to tear down.
        std::cout.flush();
        // _Exit skips the flushing a normal exit does, so buffered text must be pushed out by hand
        // first.
        std::fflush(stdout);
        std::_Exit(code);
      }),
      Environ(ProcessEnviron),
      Warn([](const std::string& line) { log::Warn(line); }) {}

// Name is copied into the option set here, so it has to be filled in before the first call that
// reaches Init, such as Add or Flags. ConfigFile should hold its built-in list by then too, since
// the value at registration is what the usage listing shows as the default.
void Config::Init() {
  if (flags_) return;
  flags_ = std::make_unique<FlagSet>(Name);
  flags_->Var(std::make_unique<StringValue>(&ConfigFile), "config-file",
              "Read configuration from this array of files");
  flags_->Var(std::make_unique<BoolValue>(&version_), "version", "Show version and exit");
  flags_->Var(std::make_unique<BoolValue>(&help_), "help", "Show this usage message");
  // Shares help_ with "help", so either spelling works; hiding it keeps the pair from being listed
  // twice.
  flags_->Var(std::make_unique<BoolValue>(&help_), "h", "Show this usage message");
  Hide({"h"});
}

// Picks the value object from the pointer's type at compile time. An owned object lands in `v`, a
// caller's own Value in `external`; when both stay empty the reference was unusable and the throw
// at the end reports it. That covers an empty VarRef as well as a null pointer of any supported
// type.
void Config::Add(VarRef var, const std::string& name, const std::string& usage) {
  Init();
  std::unique_ptr<Value> v;
  Value* external = nullptr;
  std::visit(
      [&](auto p) {
        using P = decltype(p);
        if constexpr (std::is_same_v<P, std::monostate>) {
        } else if constexpr (std::is_same_v<P, Value*>) {
          external = p;
        } else if constexpr (std::is_same_v<P, bool*>) {
          if (p) v = std::make_unique<BoolValue>(p);
        } else if constexpr (std::is_same_v<P, int*> || std::is_same_v<P, int64_t*>) {
          // The pointed-to type is passed on, so an int and an int64_t each get a value object of
          // their own width.
          if (p) v = std::make_unique<IntValue<std::remove_pointer_t<P>>>(p);
        } else if constexpr (std::is_same_v<P, unsigned*> || std::is_same_v<P, uint64_t*>) {
          if (p) v = std::make_unique<UintValue<std::remove_pointer_t<P>>>(p);
        } else if constexpr (std::is_same_v<P, double*>) {
          if (p) v = std::make_unique<FloatValue>(p);
        } else if constexpr (std::is_same_v<P, util::Duration*>) {
          if (p) v = std::make_unique<DurationValue>(p);
        } else if constexpr (std::is_same_v<P, std::string*>) {
          if (p) v = std::make_unique<StringValue>(p);
        }
      },
      var);
  if (external) {
    // The raw-pointer overload takes no ownership: the caller's object must live as long as this
    // Config.
    flags_->Var(external, name, usage);
  } else if (v) {
    flags_->Var(std::move(v), name, usage);
  } else {
    throw std::logic_error("variable type not supported for option " + name);
  }
}

void Config::AddMultiple(const Options& opts) {
  for (const auto& [name, opt] : opts) {
    Add(opt.VarPtr, name, opt.Usage);
    if (opt.Hidden) Hide({name});
  }
}

// The type is written config::Check because inside the class the plain name means this method. An
// unregistered name throws, so Add comes first; a second rule for the same option replaces the
// first.
void Config::Check(const std::string& name, config::Check check) { Flags().SetCheck(name, std::move(check)); }

// Names are not checked against the registry, so hiding may come before registering. It affects
// the usage listing alone: a hidden option can still be set from every source.
void Config::Hide(std::initializer_list<std::string> names) { hidden_.insert(hidden_.end(), names); }
void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

util::Result<void> Config::Parse() { return Parse(ProcessArgs()); }

util::Result<void> Config::Parse(const std::vector<std::string>& args) {
  Init();
  // A variable's name ends at its first '=', so such a prefix would match into values: with "A=B",
  // the entry "A=B_x=1" would be read as option x with value 1.
  if (EnvPrefix.find('=') != std::string::npos)
    return util::Fail("invalid character in environment prefix: '='");
  if (auto r = flags_->Parse(args); !r) return r;
  // Parsing ends at the first word that is not an option; whatever follows would otherwise be
  // dropped without a word ("--fetch-config maybe -host-id=1" lost the host id).
  if (!flags_->Args().empty()) {
    return util::Fail("unexpected argument " + util::Quote(flags_->Args().front()) +
                      ": options are written -name=value, -name value or --name value");
  }
  // Handled before the environment and files are read, so a bad value there cannot keep the
  // version from being printed.
  if (version_) {
    *Out << Name << " version " << Version << "\n";
    Out->flush();
    Exit(0);
    return {};
  }
  // Must come before readFiles, because the environment may itself set "config-file".
  if (auto r = applyEnvironment(); !r) return r;
  if (auto r = readFiles(); !r) return r;
  // Left until all sources are applied, so that the listing's current values are the ones the
  // program would run with. An error in a source is therefore returned before any help is shown.
  if (help_) {
    Usage(false);
    Exit(0);
  }
  return {};
}

util::Result<void> Config::readFiles() {
  if (ConfigFile.empty()) return {};
  // Split first: a file may not change the list being read.
  std::vector<std::string> paths;
  size_t start = 0;
  // "a.json,b.json" is cut at 6 into "a.json"; start moves to 7, no further comma is found and the
  // rest, "b.json", ends the loop. An empty item, as in "a,,b", becomes an empty path, which fails
  // to open with ENOENT.
  for (;;) {
    size_t comma = ConfigFile.find(',', start);
    paths.push_back(ConfigFile.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // For an option present in several files the earliest file wins, as later ones find it already
  // set.
  for (const auto& path : paths) {
    std::string content;
    int err = 0;
    switch (ReadWholeFile(path, content, err)) {
      case ReadResult::kOpenFailed:
        // Only a file the user named must exist; the built-in list may name absent files. A
        // default file that is there but cannot be opened is an operator's setting lost.
        if (flags_->WasSet("config-file") || (err != ENOENT && err != ENOTDIR))
          return util::Fail(OpenError(path, err));
        // Moves on to the next path, whereas the break below leaves just the switch and goes on to
        // apply the content.
        continue;
      case ReadResult::kReadFailed:
        // A directory opens but does not read: say which one rather than skipping it.
        return util::Fail("read " + path + ": " + util::ErrnoTextLower(err));
      case ReadResult::kOk:
        break;
    }
    if (auto r = ApplyFileContent(content, path); !r) return r;
  }
  return {};
}

util::Result<void> Config::ApplyFileContent(std::string_view content, const std::string& path) {
  Init();
  const std::string where = path.empty() ? "configuration file" : "configuration file " + path;
  auto fail = [&](const std::string& msg) { return util::Fail(path.empty() ? msg : where + ": " + msg); };
  // Values are formatted recursively; a bound on nesting keeps a hostile file from exhausting
  // the stack.
  struct TooDeep {};
  // Throwing is how the callback stops the parser; returning false would merely drop the value and
  // go on. TooDeep is no library exception, so it needs its own catch.
  auto limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxJsonDepth) throw TooDeep{};
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content, limitDepth);
  } catch (const nlohmann::json::exception& e) {
    return fail(JsonDecodeError(e));
  } catch (const TooDeep&) {
    return fail("json: exceeded max depth");
  }
  if (doc.is_null()) return {};  // "null" decodes to no members
  if (!doc.is_object()) {
    return fail(std::string("json: cannot unmarshal ") + doc.type_name() + " into an object of options");
  }
  std::vector<std::string> unknown;
  for (const auto& [name, value] : doc.items()) {
    // Looked up before the WasSet test, since an unknown name is never marked and would otherwise
    // reach Set and fail there instead of being warned about.
    if (!flags_->Lookup(name)) {
      unknown.push_back(name);
      continue;
    }
    if (flags_->WasSet(name)) continue;
    const std::string text = FormatJsonValue(value);
    // Members come in byte order of their names, not file order. The first bad one ends the loop:
    // options before it keep their new values, and the warning about unknown names is not given.
    if (auto r = flags_->Set(name, text); !r)
      return std::unexpected(BadValue(text, name, "in " + where, r.error()));
  }
  warnUnknown(where, unknown);
  return {};
}

util::Result<void> Config::SetMultiple(const std::map<std::string, std::string>& values,
                                       const std::string& source) {
  Init();
  std::vector<std::string> unknown;
  for (const auto& [name, value] : values) {
    if (!flags_->Lookup(name)) {
      unknown.push_back(name);
      continue;
    }
    // Each success marks its option, so a second call with other values changes only what the
    // first left unset.
    if (flags_->WasSet(name)) continue;
    if (auto r = flags_->Set(name, value); !r)
      return std::unexpected(BadValue(value, name, "in " + source, r.error()));
  }
  warnUnknown(source, unknown);
  return {};
}

// Normalizes one entry at a time, so that each option can be paired with the variable it came
// from. For "HV_LOG_LEVEL=6" byOption gets "log-level" → ("HV_LOG_LEVEL", "6").
util::Result<void> Config::applyEnvironment() {
  // As Normalize, keeping each variable's own name for the messages.
  const std::string pfx = EnvPrefix + "_";
  std::vector<std::string> unknown;
  std::map<std::string, std::pair<std::string, std::string>> byOption;  // option → (variable, value)
  for (const auto& entry : Environ()) {
    if (entry.compare(0, pfx.size(), pfx) != 0) continue;
    const size_t eq = entry.find('=', pfx.size());
    if (eq == std::string::npos) continue;
    auto one = Normalize(EnvPrefix, {entry});
    if (one.empty()) continue;
    const auto& [name, value] = *one.begin();
    // HV_LOG_LEVEL and HV_log_level name the same option; the one later in the environment
    // replaces the other, and its name is the one shown in errors.
    byOption[name] = {entry.substr(0, eq), value};
  }
  for (const auto& [name, v] : byOption) {
    const auto& [variable, value] = v;
    if (!flags_->Lookup(name)) {
      unknown.push_back(variable);
      continue;
    }
    if (flags_->WasSet(name)) continue;
    if (auto r = flags_->Set(name, value); !r)
      return std::unexpected(BadValue(value, name, "from environment variable " + variable, r.error()));
  }
  warnUnknown("the environment", unknown);
  return {};
}

// An empty Warn function turns these warnings off. Two names give: the environment: ignoring names
// that are no options: "HV_A", "HV_B".
void Config::warnUnknown(const std::string& source, const std::vector<std::string>& names) {
  if (names.empty() || !Warn) return;
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + util::Quote(n);
  Warn(source + ": ignoring " +
       (names.size() == 1 ? "a name that is no option: " : "names that are no options: ") + list);
}

// Gives each option's present value as text, whether set or still at its default. Neither hidden_
// nor Masked is consulted, and before Init the map is empty.
std::map<std::string, std::string> Config::CurrentConfig() const {
  std::map<std::string, std::string> out;
  if (flags_) flags_->VisitAll([&](const Flag& f) { out[f.name] = f.value->String(); });
  return out;
}

void Config::Usage(bool showHidden) {
  Init();
  std::set<std::string, std::less<>> hidden(hidden_.begin(), hidden_.end());
  std::set<std::string, std::less<>> masked(Masked.begin(), Masked.end());
  auto shown = [&](const Flag& f) { return showHidden || !hidden.count(f.name); };
  std::string text = Name + " is " + Synopsis + "\n\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!shown(f)) return;
    std::string head = "  -" + f.name + "=" + util::Quote(f.def_value);
    // A head longer than the 30-column field gets a line of its own, and 30 spaces on the next
    // line bring the usage text back to the common column.
    if (head.size() > 30) {
      head += "\n" + std::string(30, ' ');
    } else {
      head = PadRight(std::move(head), 30);
    }
    text += head + " " + f.usage + "\n";
  });
  text += "\n  Flag                         Current value\n--------------------------------------------\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!shown(f)) return;
    std::string cur = f.value->String();
    // One star per code point, so the masked text keeps the width of the value.
    if (masked.count(f.name)) cur = std::string(RuneCount(cur), '*');
    text += "  -" + PadRight(f.name, 27) + " " + util::Quote(cur) + "\n";
  });
  *Out << text;
  Out->flush();
}

bool Config::flagWasSet(std::string_view name) const { return flags_ && flags_->WasSet(name); }

// Creates the set when needed. The const methods below cannot do that, so before Init they act as
// if no option were registered.
FlagSet& Config::Flags() {
  Init();
  return *flags_;
}
const Flag* Config::Lookup(std::string_view name) const { return flags_ ? flags_->Lookup(name) : nullptr; }
// Replaces the value even when the option is already set, unlike SetMultiple and the parsing of
// files.
util::Result<void> Config::Set(std::string_view name, std::string_view value) {
  return Flags().Set(name, value);
}
void Config::VisitAll(const std::function<void(const Flag&)>& fn) const {
  if (flags_) flags_->VisitAll(fn);
}
void Config::Visit(const std::function<void(const Flag&)>& fn) const {
  if (flags_) flags_->Visit(fn);
}
std::vector<std::string> Config::Args() const { return flags_ ? flags_->Args() : std::vector<std::string>{}; }

// For "HV_LOG_LEVEL=6" the prefix is 3 long and '=' is at 12, so the 9 characters between become
// "log-level". Only ASCII letters are lowered, whatever the locale. Since each '_' turns into '-',
// an option whose name has an underscore or a capital cannot be reached from the environment. When
// two entries give the same name, the later one wins.
std::map<std::string, std::string> Normalize(const std::string& prefix, const std::vector<std::string>& env) {
  const std::string pfx = prefix + "_";
  std::map<std::string, std::string> out;
  for (const auto& entry : env) {
    if (entry.compare(0, pfx.size(), pfx) != 0) continue;
    size_t eq = entry.find('=', pfx.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(pfx.size(), eq - pfx.size());
    for (char& c : name) {
      if (c == '_')
        c = '-';
      else if (c >= 'A' && c <= 'Z')
        c = char(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

bool flagWasSet(const FlagSet& set, std::string_view name) { return set.WasSet(name); }

// The rule keeps the pointer and reads the variable each time it runs, after the new value is
// stored; the variable must outlive the option set. The same holds for the rules below.
config::Check AtLeast(const int64_t* var, int64_t min) {
  return [var, min]() -> util::Result<void> {
    if (*var < min) return util::Fail("must be at least " + std::to_string(min));
    return {};
  };
}

// Both ends are allowed: with 0 and 2, the values 0, 1 and 2 pass.
config::Check Between(const int64_t* var, int64_t min, int64_t max) {
  return [var, min, max]() -> util::Result<void> {
    if (*var < min || *var > max)
      return util::Fail("must be between " + std::to_string(min) + " and " + std::to_string(max));
    return {};
  };
}

config::Check Between(const uint64_t* var, uint64_t min, uint64_t max) {
  return [var, min, max]() -> util::Result<void> {
    if (*var < min || *var > max)
      return util::Fail("must be between " + std::to_string(min) + " and " + std::to_string(max));
    return {};
  };
}

config::Check NotNegative(const util::Duration* var) {
  return [var]() -> util::Result<void> {
    if (var->count() < 0) return util::Fail("must not be negative");
    return {};
  };
}

config::Check FiniteAtLeast(const double* var, double min) {
  return [var, min]() -> util::Result<void> {
    // NaN compares false with everything, so `*var < min` alone would let it through; isfinite
    // stops it, and infinity too.
    if (!std::isfinite(*var) || *var < min)
      return util::Fail("must be a finite number of at least " + util::FormatFloat(min));
    return {};
  };
}

// Recurses into arrays and objects: {"b":[1,true],"a":null} becomes map[a:<nil> b:[1 true]].
// Strings are not quoted, at the top or nested.
std::string FormatJsonValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Configuration numbers are 64-bit floats, whatever their spelling in the file.
      return util::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : v) items.push_back(FormatJsonValue(e));
      return util::FormatList(items);
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // the object keeps its keys in byte order
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatJsonValue(e);
      }
      return out + "]";
    }
    // Kinds that JSON text does not produce, such as binary values.
    default:
      return "";
  }
}

}  // namespace zurid::config
