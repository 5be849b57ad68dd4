#pragma once
// The option registry: a program registers typed options bound to its own variables, then one
// Parse fills them from the command line, the environment ("<EnvPrefix>_NAME=value") and JSON
// configuration files, in that order of precedence (the first source that sets an option wins).
// SetMultiple applies later values (e.g. fetched remotely) only to options still unset.
// Every source is strict: a value that does not read, or that the option's range refuses, is an
// error naming the option and the source; names that are no option are warned about once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/flag_set.h"
#include "config/value.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::config {

// A reference to a variable of one of the supported kinds, or to a value object.
using VarRef = std::variant<std::monostate, bool*, int*, int64_t*, unsigned*, uint64_t*, double*,
                            util::Duration*, std::string*, Value*>;

struct Option {
  std::string Usage;
  VarRef VarPtr;
  bool Hidden = false;
};
using Options = std::map<std::string, Option>;

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;  // comma-separated list of JSON files, bound to "config-file"
  std::string EnvPrefix;   // without the trailing "_"

  // Options whose current value is a credential (a proxy URI may carry a password): the usage
  // listing prints it masked.
  std::vector<std::string> Masked{"api-token", "proxy-uri"};

  // Where the usage listing and the version line go, how the process ends after printing
  // them (must not return), and where the environment comes from. Tests replace these.
  std::ostream* Out;
  std::function<void(int)> Exit;
  std::function<std::vector<std::string>()> Environ;
  // Where warnings about names that are no option go (the log at WARN by default).
  std::function<void(const std::string&)> Warn;

  // Creates the option set and the framework's own options; later calls do nothing.
  void Init();

  // Registers an option bound to the variable; its current value becomes the default.
  // Unsupported references throw std::logic_error "variable type not supported for option <name>";
  // a name registered twice throws "<set> flag redefined: <name>".
  void Add(VarRef var, const std::string& name, const std::string& usage);
  void AddMultiple(const Options& opts);
  // Gives a registered option a range: the rule runs after every assignment from any source.
  void Check(const std::string& name, config::Check check);
  void Hide(std::initializer_list<std::string> names);
  void Hide(const std::vector<std::string>& names);

  // Fills the options from the sources. With no list, reads the process's own arguments.
  // Prints and exits (through Exit) for "version" and "help". An argument that is not an
  // option (the program takes none) is an error rather than the silent end of parsing.
  util::Result<void> Parse();
  util::Result<void> Parse(const std::vector<std::string>& args);

  // Applies the JSON text of one configuration file as Parse does: members go to options not
  // yet set; unknown names are warned about in one line; the first bad value or a decoding
  // error is returned, naming `path`.
  util::Result<void> ApplyFileContent(std::string_view content, const std::string& path = "");

  // Assigns each value to its option unless that option is already set. `source` names where
  // the values come from in errors and warnings ("the configuration from the API"). The first
  // bad value is returned; names that are no option are warned about in one line.
  util::Result<void> SetMultiple(const std::map<std::string, std::string>& values,
                                 const std::string& source = "set-multiple");
  std::map<std::string, std::string> CurrentConfig() const;
  void Usage(bool showHidden);
  bool flagWasSet(std::string_view name) const;

  // Operations of the option set.
  FlagSet& Flags();
  const Flag* Lookup(std::string_view name) const;
  util::Result<void> Set(std::string_view name, std::string_view value);
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;
  std::vector<std::string> Args() const;

 private:
  util::Result<void> readFiles();
  util::Result<void> applyEnvironment();
  void warnUnknown(const std::string& source, const std::vector<std::string>& names);

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  bool help_ = false;
  bool version_ = false;
};

// Turns "NAME=value" entries that start with prefix + "_" into option assignments:
// "HV_LOG_LEVEL=6" → {"log-level", "6"}.
std::map<std::string, std::string> Normalize(const std::string& prefix, const std::vector<std::string>& env);

// Range rules for Check, over the option's own variable. Their texts: "must be at least 1",
// "must be between 0 and 2", "must not be negative", "must be a finite number of at least 0".
config::Check AtLeast(const int64_t* var, int64_t min);
config::Check Between(const int64_t* var, int64_t min, int64_t max);
config::Check Between(const uint64_t* var, uint64_t min, uint64_t max);
config::Check NotNegative(const util::Duration* var);
config::Check FiniteAtLeast(const double* var, double min);

// Whether the named option was marked set.
bool flagWasSet(const FlagSet& set, std::string_view name);

// The text a configuration file value becomes before it is assigned: strings as they are,
// numbers in the shortest form (exponent form below 1e-4 and from 1e6), null "<nil>",
// arrays "[a b]", objects "map[k:v ...]" with sorted keys.
std::string FormatJsonValue(const nlohmann::json& v);

}  // namespace zurid::config
