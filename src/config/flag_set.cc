/*
 * Keeps named options, assigns text to them and parses an argument list. formal_ holds the
 * registered options and actual_ the names assigned successfully; Set and parseOne both go through
 * assign, then mark the name. Options must be registered before Parse, which calls parseOne until
 * it reports the end and leaves the remaining words in args_.
 */
#include "config/flag_set.h"

#include <stdexcept>

#include "util/text_forms.h"

namespace zurid::config {

void FlagSet::Var(Value* value, const std::string& name, const std::string& usage) {
  if (formal_.count(name)) {
    throw std::logic_error(name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name);
  }
  // The value's text at this moment becomes the default shown in listings, so the variable must
  // hold its default before it is registered.
  formal_.emplace(name, Flag{name, usage, value, value->String(), {}});
}

void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  // Registered before it is stored: if the name is taken this throws, and the object is freed with
  // no option pointing to it.
  Var(value.get(), name, usage);
  owned_.push_back(std::move(value));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  // The pointer stays valid while the set lives, as options are not removed and map entries do not
  // move.
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::SetCheck(std::string_view name, Check check) {
  auto it = formal_.find(name);
  if (it == formal_.end()) throw std::logic_error("no such flag -" + std::string(name));
  it->second.check = std::move(check);
}

namespace {
// The rule takes no argument and looks at the variable itself, so it can run only after the value
// object has accepted the text.
util::Result<void> assign(const Flag& f, std::string_view value) {
  if (auto r = f.value->Set(value); !r) return r;
  if (f.check) return f.check();
  return {};
}
}  // namespace

util::Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return util::Fail("no such flag -" + std::string(name));
  if (auto r = assign(it->second, value); !r) return r;
  actual_.insert(std::string(name));
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(f);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) {
    if (actual_.count(name)) fn(f);
  }
}

util::Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  // Marks from an earlier Parse or Set are kept; just the argument list is replaced.
  args_ = args;
  for (;;) {
    auto r = parseOne();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

util::Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase below destroys the element it came from.
  const std::string s = args_.front();
  // An empty word, a lone "-" and a word without a dash end the options and stay in args_ for the
  // caller to judge.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return util::Fail("bad flag syntax: " + s);
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first '=': "-a=b=c" gives name "a" and value "b=c".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return util::Fail("flag provided but not defined: -" + name);
  const Flag& flag = it->second;
  Value* v = flag.value;
  if (v->IsBoolFlag()) {
    // "--fetch-config false": the README's "--name value" form holds for bools too. Only a bool
    // word is taken, so "-dry-run -log-level=1" keeps meaning what it always did.
    if (!hasValue && !args_.empty() && ParseBool(args_.front())) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (hasValue) {
      if (auto r = assign(flag, value); !r) {
        return util::Fail("invalid boolean value " + util::Quote(value) + " for -" + name + ": " +
                          r.error().msg);
      }
    } else if (auto r = assign(flag, "true"); !r) {
      return util::Fail("invalid boolean flag " + name + ": " + r.error().msg);
    }
  } else {
    // The next word is taken whatever it looks like, so "-name -5" assigns "-5".
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return util::Fail("flag needs an argument: -" + name);
    if (auto r = assign(flag, value); !r) {
      return util::Fail("invalid value " + util::Quote(value) + " for flag -" + name + ": " + r.error().msg);
    }
  }
  // There is no WasSet test on this path, so when an option is repeated the last one wins.
  actual_.insert(name);
  return true;
}

}  // namespace zurid::config
