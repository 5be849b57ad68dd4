#include "pgsql/statement_cache.h"

#include <algorithm>

#include "pgsql/decoder_log.h"
#include "pgsql/decoder_stats.h"
#include "pgsql/handlers.h"
#include "pgsql/message_table.h"
#include "pgsql/pending_commands.h"

namespace zurid::pgsql {

const StatementCache::StatementPtr* StatementCache::useStatement(std::string_view name) {
  auto it = statements_.find(name);
  if (it == statements_.end()) return nullptr;
  touch(*it->second);
  return &it->second;
}

const PrepStmtInfo* StatementCache::statement(std::string_view name) const {
  auto it = statements_.find(name);
  return it == statements_.end() ? nullptr : it->second.get();
}

StatementCache::StatementPtr StatementCache::define(const std::string& name, StatementPtr stmt) {
  PrepStmtInfo& defined = *stmt;
  StatementPtr replaced = std::exchange(statements_[name], std::move(stmt));
  touch(defined);
  if (maxStatements_ > 0 && statements_.size() > maxStatements_) evict();
  return replaced;
}

void StatementCache::forget(std::string_view name) {
  if (auto it = statements_.find(name); it != statements_.end()) statements_.erase(it);
}

void StatementCache::forgetUnnamed() {
  if (auto it = statements_.find(""); it != statements_.end()) statements_.erase(it);
  if (auto it = portals_.find(""); it != portals_.end()) erasePortal(it);
}

void StatementCache::evict() {
  // Down to 15/16 of the bound at once, so that defining statement after statement at the
  // bound costs a constant time each, not a walk of the table each.
  const uint64_t cap = maxStatements_;
  const std::size_t keep = static_cast<std::size_t>(cap - cap / 16);
  std::vector<std::pair<uint64_t, const std::string*>> byUse;
  byUse.reserve(statements_.size());
  for (auto& [name, ps] : statements_) byUse.emplace_back(ps->lastUse, &name);
  const std::size_t drop = byUse.size() - keep;
  std::nth_element(byUse.begin(), byUse.begin() + static_cast<std::ptrdiff_t>(drop - 1), byUse.end());
  std::vector<std::string> names;
  names.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) names.push_back(*byUse[i].second);
  for (const auto& n : names) statements_.erase(n);
  detail::decoderStats().preparedEvictions.fetch_add(drop, std::memory_order_relaxed);
  if (!reportedEviction_) {
    reportedEviction_ = true;
    logAt(log::WARN, origin_,
          "more than {} prepared statements (max-prep-stmts): the least recently used are forgotten", cap);
  }
}

void StatementCache::undoDefinition(const std::string& name, const StatementPtr& wrong,
                                    const StatementPtr& before) {
  if (auto it = statements_.find(name); it != statements_.end() && it->second == wrong) {
    if (before)
      it->second = before;
    else
      statements_.erase(it);
  }
  for (Change& later : changes_)
    if (later.kind == Change::CloseStatement && later.stmt == wrong) later.stmt = before;
}

const PrepStmtPortal* StatementCache::portal(std::string_view name) const {
  if (lastPortal_ && *lastPortalName_ == name) return lastPortal_;
  auto it = portals_.find(name);
  return it == portals_.end() ? nullptr : &it->second;
}

bool StatementCache::portalSuspended(std::string_view name) const {
  const PrepStmtPortal* p = portal(name);
  return p && p->suspended;
}

bool StatementCache::suspendPortal(std::string_view name) {
  auto it = portals_.find(name);
  if (it == portals_.end()) return false;
  it->second.suspended = true;
  return true;
}

void StatementCache::rebindPortals(const StatementPtr& wrong, const StatementPtr& stmt) {
  for (auto& [name, portal] : portals_) {
    if (portal.prepStmt != wrong) continue;
    portal.prepStmt = stmt;
    if (!stmt)
      portal.text.reset();
    else if (auto* r = dynamic_cast<PrepStmtRebuilder*>(portal.text.get()))
      r->Rebind(stmt);
  }
}

void StatementCache::bindSent(const std::string& name, StatementPtr stmt,
                              std::shared_ptr<TextProducer> text) {
  const uint64_t serial = ++portalSerial_;
  changes_.emplace_back(Change::Bind, name, serial);
  if (!lastPortal_ || *lastPortalName_ != name) {
    auto it = portals_.try_emplace(name).first;
    lastPortalName_ = &it->first;
    lastPortal_ = &it->second;
  }
  PrepStmtPortal& p = *lastPortal_;
  p.prepStmt = std::move(stmt);
  p.text = std::move(text);
  p.suspended = false;
  p.serial = serial;
}

void StatementCache::closePortalSent(std::string name) {
  Change change;
  change.kind = Change::ClosePortal;
  change.name = std::move(name);
  if (auto it = portals_.find(change.name); it != portals_.end()) {
    change.serial = it->second.serial;
    change.closed = std::make_shared<PrepStmtPortal>(std::move(it->second));
    erasePortal(it);
  }
  changes_.push_back(std::move(change));
}

void StatementCache::closeStatementSent(std::string name) {
  Change change;
  change.kind = Change::CloseStatement;
  change.name = std::move(name);
  if (auto it = statements_.find(change.name); it != statements_.end()) {
    change.stmt = std::move(it->second);
    statements_.erase(it);
  }
  changes_.push_back(std::move(change));
}

void StatementCache::changeAnswered() {
  if (!changes_.empty()) changes_.pop_front();
}

const PrepStmtPortal* StatementCache::portalOfOldestBind(std::string* name) const {
  if (changes_.empty()) return nullptr;
  const Change& bind = changes_.front();
  auto it = portals_.find(bind.name);
  if (it == portals_.end() || it->second.serial != bind.serial) return nullptr;
  *name = bind.name;
  return &it->second;
}

// The first later change of the same entry: a later Close of a statement, or a later Bind or
// Close of a portal.
StatementCache::Change* StatementCache::laterChange(const Change& c, Change::Kind kind) {
  for (auto it = changes_.begin() + 1; it != changes_.end(); ++it)
    if (it->name == c.name &&
        (it->kind == kind || (kind != Change::CloseStatement && it->kind != Change::CloseStatement)))
      return &*it;
  return nullptr;
}

// Undoing a change puts back what it found, if what it left is still there; otherwise a later
// request changed the same entry meanwhile, and that one is told what it really found.
void StatementCache::changeRefused(PendingCommands& pending) {
  if (changes_.empty()) return;
  const Change& c = changes_.front();
  switch (c.kind) {
    case Change::Bind:
      // The server drops the portal of a failed Bind, and an error aborts the transaction
      // with every portal it opened: the portal goes.
      if (auto it = portals_.find(c.name); it != portals_.end() && it->second.serial == c.serial) {
        erasePortal(it);
      } else if (Change* later = laterChange(c, Change::ClosePortal);
                 later && later->kind == Change::ClosePortal && later->serial == c.serial) {
        later->serial = 0;
        later->closed.reset();
      }
      break;
    case Change::ClosePortal:
      if (!c.closed) break;
      if (!portals_.contains(c.name)) {
        if (Change* later = laterChange(c, Change::ClosePortal);
            later && later->kind == Change::ClosePortal) {
          later->serial = c.serial;  // closed by the later Close instead
          later->closed = c.closed;
        } else if (!later) {
          portals_.emplace(c.name, *c.closed);
        }
      }
      break;
    case Change::CloseStatement: {
      if (!c.stmt) break;
      // A later Parse of the name (sent before the server skipped the Close) replaced the
      // statement the Close would have closed; a later Close closes it.
      for (RunningCommand& cmd : pending)
        if (QueryState* qs = cmd.query();
            qs && cmd.command == FMSG_Parse && qs->stmt && qs->prepStmtName == c.name) {
          if (!qs->replaced) qs->replaced = c.stmt;
          changes_.pop_front();
          return;
        }
      if (Change* later = laterChange(c, Change::CloseStatement)) {
        if (!later->stmt) later->stmt = c.stmt;
      } else if (!statements_.contains(c.name)) {
        StatementPtr stmt = c.stmt;
        const std::string name = c.name;
        changes_.pop_front();
        define(name, std::move(stmt));
        return;
      }
      break;
    }
  }
  changes_.pop_front();
}

}  // namespace zurid::pgsql
