#pragma once
// The command-line option parser under the registry: named options with value objects, the
// record of which ones were set, and the "-name", "--name", "-name=value", "-name value"
// syntax. Errors are returned to the caller, never printed.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "util/error.h"

namespace zurid::config {

// A range or consistency rule of one option, run after every successful assignment; its
// error text says what the value must be ("must be at least 1").
using Check = std::function<util::Result<void>()>;

struct Flag {
  std::string name;
  std::string usage;
  Value* value = nullptr;
  std::string def_value;  // the value's text form when it was registered
  Check check;            // empty: every value the type reads is accepted
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers a value object the caller keeps alive. A second registration of a name is a
  // programming error: throws std::logic_error "<set> flag redefined: <name>".
  void Var(Value* value, const std::string& name, const std::string& usage);
  // Same, the set owning the value object.
  void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

  const Flag* Lookup(std::string_view name) const;
  // Adds a rule to a registered option (a programming error for an unknown name).
  void SetCheck(std::string_view name, Check check);
  // Assigns through the option's value object, runs its rule and marks it set on success.
  // Unknown names fail with "no such flag -<name>"; a value that does not read, or that its
  // rule refuses, fails with the value object's or the rule's text.
  util::Result<void> Set(std::string_view name, std::string_view value);
  bool WasSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }

  // Visits options in ascending byte order of names: all of them, or those marked set.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // Parses options until the first non-option argument, a lone "-", or after "--". A bool
  // option written without "=" takes the next argument as its value when that argument is a
  // bool word ("-dry-run false"), else it becomes true.
  util::Result<void> Parse(const std::vector<std::string>& args);
  // Arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  // One option from the front of args_: true when one was consumed, false at the end.
  util::Result<bool> parseOne();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
};

}  // namespace zurid::config
