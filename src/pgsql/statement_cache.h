#pragma once
// StatementCache: one connection's prepared statements and portals as the client defined them,
// and what each Bind and Close in flight changed in them, kept until the server answers that
// request so that a request the server fails or skips undoes only its own change.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pgsql/query_event.h"
#include "util/fifo.h"

namespace zurid::pgsql {

// Statement names learned from PREPARE/Parse and their texts.
struct PrepStmtSubst {
  std::string text;
  uint16_t param = 0;  // placeholder number following the piece; 0 = none
};

inline constexpr uint32_t kNumParamsUnknown = 0xFFFE;
inline constexpr uint32_t kNumParamsNeverRebuild = 0xFFFF;

struct PrepStmtInfo {
  uint64_t QueryId = 0;
  // Read by the rebuild on consumer threads, so atomic.
  std::atomic<uint32_t> NumParams{kNumParamsUnknown};
  std::string Name, Verb, Digest, Text;
  std::vector<Tag> Tags;
  // When the connection last defined or used it (for forgetting the least recently used).
  uint64_t lastUse = 0;
  // Absent until the first rebuild; present and empty = the text cannot be rebuilt. Written
  // only under the rebuild lock.
  std::optional<std::vector<PrepStmtSubst>> SplitText;
};

struct PrepStmtPortal {
  std::shared_ptr<PrepStmtInfo> prepStmt;
  std::shared_ptr<TextProducer> text;
  bool suspended = false;
  // Which Bind made it (from 1, per connection): a Bind the server fails or skips takes away
  // its own portal, not one a later Bind of the same name made meanwhile.
  uint64_t serial = 0;
};

class PendingCommands;

class StatementCache {
 public:
  using StatementPtr = std::shared_ptr<PrepStmtInfo>;

  // `maxStatements`: defining one beyond it forgets the least recently used (0: no bound).
  // `origin` names the connection in the one log line the bound gives.
  StatementCache(uint64_t maxStatements, const std::string& origin)
      : maxStatements_(maxStatements), origin_(origin) {}
  // It points into its own portal table (lastPortal_).
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // ---- Prepared statements ----
  // The statement of that name, marked used now; null when there is none.
  const StatementPtr* useStatement(std::string_view name);
  const PrepStmtInfo* statement(std::string_view name) const;
  std::size_t statementCount() const { return statements_.size(); }
  // Defines (or redefines) a statement; returns the one it replaced.
  StatementPtr define(const std::string& name, StatementPtr stmt);
  void forget(std::string_view name);
  void forgetAll() { statements_.clear(); }
  // A simple query destroys the unnamed statement and the unnamed portal.
  void forgetUnnamed();
  // A definition the server failed or skipped: the statement `wrong`, if still in force under
  // `name`, gives way to `before` (null: none), and so it does for the requests in flight that
  // found it there.
  void undoDefinition(const std::string& name, const StatementPtr& wrong, const StatementPtr& before);

  // ---- Portals ----
  const PrepStmtPortal* portal(std::string_view name) const;
  std::size_t portalCount() const { return portals_.size(); }
  bool portalSuspended(std::string_view name) const;
  // False when there is no such portal.
  bool suspendPortal(std::string_view name);
  // The portals bound to `wrong` are bound to `stmt` instead (none: null).
  void rebindPortals(const StatementPtr& wrong, const StatementPtr& stmt);

  // ---- What the Bind and Close requests in flight changed, in the order they were sent ----
  // A Bind makes the portal `name` (replacing one of that name), bound to `stmt` (null: a
  // statement never seen).
  void bindSent(const std::string& name, StatementPtr stmt, std::shared_ptr<TextProducer> text);
  void closePortalSent(std::string name);
  void closeStatementSent(std::string name);
  // The oldest Bind or Close in flight was answered: its change stays.
  void changeAnswered();
  // The server failed or skipped the oldest Bind or Close in flight: its change is undone.
  // The Parses still waiting (`pending`) may have replaced what a Close closed.
  void changeRefused(PendingCommands& pending);
  // The portal the oldest Bind in flight made, if it is still in place (with its name).
  const PrepStmtPortal* portalOfOldestBind(std::string* name) const;
  // No answer will come for the changes in flight: they stay as they are.
  void forgetChanges() { changes_.clear(); }

 private:
  // What a Bind or a Close did to the portal or statement table when the client sent it.
  struct Change {
    enum Kind : uint8_t { Bind, ClosePortal, CloseStatement };
    Kind kind = Bind;
    std::string name;
    // Bind: the portal it made (its serial only); Close 'P': the portal it closed (serial 0:
    // none). Closes are rare, Binds come with every execution: the closed portal is kept out
    // of line.
    uint64_t serial = 0;
    std::shared_ptr<PrepStmtPortal> closed;
    // Close 'S': the statement it closed (null: none).
    StatementPtr stmt;
  };
  using Portals = std::map<std::string, PrepStmtPortal, std::less<>>;
  void touch(PrepStmtInfo& ps) { ps.lastUse = ++useClock_; }
  void erasePortal(Portals::iterator it) {
    lastPortal_ = nullptr;
    portals_.erase(it);
  }
  void evict();
  Change* laterChange(const Change& c, Change::Kind kind);

  std::map<std::string, StatementPtr, std::less<>> statements_;
  Portals portals_;
  // The portal bound last, with the table's own key for it: a connection binds and executes
  // one portal (most often the unnamed one) statement after statement, and each statement looks
  // it up three times. Cleared whenever a portal leaves the table.
  const std::string* lastPortalName_ = nullptr;
  PrepStmtPortal* lastPortal_ = nullptr;
  util::Fifo<Change> changes_;
  uint64_t maxStatements_;
  const std::string& origin_;
  uint64_t useClock_ = 0;
  uint64_t portalSerial_ = 0;
  bool reportedEviction_ = false;
};

}  // namespace zurid::pgsql
