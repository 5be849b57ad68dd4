#pragma once
// QueryEvent: one executed statement as the decoder saw it on the wire. The decoder fills it
// while the command is pending and hands it over once; from then on it is shared read-only
// (std::shared_ptr<const QueryEvent>) by every consumer it is put to. A late text is
// built by its producer once, on first request, thread-safely; the event itself never changes
// after hand-over.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pgsql/digest_bridge.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/small_text.h"

namespace zurid::pgsql {

// Produces a text on demand (the rebuilt text of a prepared-statement execution): built on
// the first call to String, from any thread, and the same object on every later call for as
// long as the producer lives. Several events may share one producer.
class TextProducer {
 public:
  virtual ~TextProducer() = default;
  virtual const std::string& String() = 0;
  // The text when it has been built, else null; never builds it.
  virtual const std::string* IfBuilt() const = 0;
};

inline constexpr uint16_t kCursorOpFlag = 0x8000;

// What the statement did: a plain query, a prepared execution, a preparation or a release of
// a prepared statement. The metric families are kept per action; the wire text is below.
enum class QueryAction : uint8_t { Query, Execute, Prepare, Close };
inline constexpr std::array<std::string_view, 4> kQueryActionText = {"query", "execute", "prepare", "close"};
inline std::string_view ActionText(QueryAction a) { return kQueryActionText[static_cast<std::size_t>(a)]; }

class QueryEvent {
 public:
  QueryEvent() = default;
  QueryEvent(const QueryEvent&) = delete;
  QueryEvent& operator=(const QueryEvent&) = delete;

  // Room for the usual statement and its digest inside the event itself.
  static constexpr std::size_t kInlineText = 144, kInlineDigest = 112;

  // Fields, written by the decoder before the event is put. The metric sampler and the sample
  // collector read every event, so what they look at comes first and together (the numbers, the
  // names, errors, tags: four cache lines); of the texts, last, most events have only their
  // sizes looked at.
  uint64_t query = 0;
  util::Time timestamp{};
  util::Duration duration{};
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  uint32_t connectionId = 0;
  uint16_t flags = 0;
  QueryAction action = QueryAction::Query;
  bool slow = false;  // duration above the slow-query time, decided when the event is sent
  std::string database, origin, user, verb;
  std::string errors;
  std::vector<Tag> tags;

 private:
  std::shared_ptr<TextProducer> uncooked_;
  util::SmallText<kInlineText> text_;

 public:
  util::SmallText<kInlineDigest> digest;

  // Back to the state of a new event, for the next statement: the decoder's events are made in
  // a ring and used again (see newEvent). The storage the texts grew stays, up to
  // kKeptTextBytes each, so that the next event's copies of the connection's names, its verb and
  // its statement allocate nothing; a longer text's storage goes, or a ring slot that once held a
  // huge statement would keep it.
  void Recycle() {
    static constexpr std::size_t kKeptTextBytes = 1024;
    const auto empty = [](std::string& s) {
      if (s.capacity() > kKeptTextBytes)
        std::string().swap(s);
      else
        s.clear();
    };
    query = 0;
    empty(database);
    empty(origin);
    empty(user);
    empty(verb);
    action = QueryAction::Query;
    if (tags.capacity() > 16)
      std::vector<Tag>().swap(tags);
    else
      tags.clear();
    digest.clear(kKeptTextBytes);
    empty(errors);
    affectedRows = 0;
    warnings = 0;
    connectionId = 0;
    flags = 0;
    timestamp = {};
    duration = {};
    slow = false;
    text_.clear(kKeptTextBytes);
    uncooked_.reset();
  }

  void SetText(std::string_view t) { text_ = t; }
  void SetUncookedText(std::shared_ptr<TextProducer> p) { uncooked_ = std::move(p); }
  TextProducer* UncookedText() const { return uncooked_.get(); }

  // Read-only interface.
  QueryAction Action() const { return action; }
  uint64_t AffectedRows() const { return affectedRows; }
  std::string ConnectionId() const {
    return connectionId == 0 ? std::string() : std::to_string(connectionId);
  }
  const std::string& Database() const { return database; }
  std::string_view Digest() const { return digest; }
  util::Duration Duration() const { return duration; }
  const std::string& Error() const { return errors; }
  bool IsCursorOp() const { return (flags & kCursorOpFlag) != 0; }
  const std::string& Origin() const { return origin; }
  uint64_t QueryID() const { return query; }
  bool SlowQueryFlag() const { return slow; }
  const std::vector<Tag>& Tags() const { return tags; }
  // The full text; a late text is built on the first call (on whichever thread asks first).
  std::string_view Text() const { return uncooked_ ? std::string_view(uncooked_->String()) : text_.view(); }
  // True when there is no text and none can be built; never builds it.
  bool TextIsEmpty() const {
    if (!uncooked_) return text_.empty();
    const std::string* built = uncooked_->IfBuilt();  // before the build a text may still come
    return built != nullptr && built->empty();
  }
  util::Time Timestamp() const { return timestamp; }
  const std::string& User() const { return user; }
  const std::string& Verb() const { return verb; }
  uint32_t Warnings() const { return warnings; }
};

using EventPtr = std::shared_ptr<const QueryEvent>;

// Where a decoder puts each event it finishes, on the decoder's own thread.
class EventSink {
 public:
  virtual void Put(EventPtr e) = 0;

 protected:
  ~EventSink() = default;
};

// A queue as a sink, for a consumer on a thread of its own: Put waits while the queue is full.
class EventQueue final : public util::Chan<EventPtr>, public EventSink {
 public:
  using util::Chan<EventPtr>::Chan;
  void Put(EventPtr e) override { send(std::move(e)); }
};
inline constexpr std::size_t kEventQueueCapacity = 1024;
// Events are made in a per-thread ring of this many slots (see util/slot_ring.h): twice an
// events queue's capacity, so that a slot's event has normally left every consumer when its
// turn comes again (in the agent an event leaves at once, unless a sample keeps it).
inline constexpr std::size_t kEventRingSlots = 2 * kEventQueueCapacity;

}  // namespace zurid::pgsql
