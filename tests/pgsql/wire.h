/*
 * Encodes PostgreSQL protocol messages as byte vectors and plays them into a connection state as a
 * two-way conversation. Small encoders are joined by cat and framed by msg or untyped, and the
 * named message builders rest on those. Harness appends the bytes to the stream of their
 * direction, calls the state, and clears the stream once the call returns true. Finished events
 * collect in a queue that Events and Summaries empty. The order of Client and Server calls
 * matters, because it decides when a new turn begins.
 */
#pragma once
// Test helpers: building protocol messages byte by byte, and a two-direction harness that
// feeds a connection state the way reassembly does (append a chunk, call, drop the packets once
// the call says they were dealt with).
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_stream.h"
#include "pgsql/connection_state.h"

namespace zurid::pgsql::testing {

using Bytes = std::vector<uint8_t>;

// High byte first, as the protocol wants: 1601 becomes 06 41 in hex.
inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Adds the closing NUL that protocol strings need. Use str instead to build a message whose string
// never ends.
inline Bytes cstr(std::string_view s) {
  Bytes b = str(s);
  b.push_back(0);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// | type | int32 len | body |
inline Bytes msg(char type, const Bytes& body) {
  // The length counts its own four bytes but not the type byte. For Query("SELECT 1") the body is
  // 9 bytes, the length field says 13, and 14 bytes go out.
  return cat({Bytes{static_cast<uint8_t>(type)}, be32(static_cast<uint32_t>(body.size() + 4)), body});
}
// | int32 len | body |   (the untyped start-up family)
inline Bytes untyped(const Bytes& body) { return cat({be32(static_cast<uint32_t>(body.size() + 4)), body}); }

// Frontend messages.
inline Bytes Startup(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  // 196608 is 3 shifted left by 16 bits, which is protocol version 3.0.
  Bytes body = be32(196608);
  for (auto& [k, v] : params) body = cat({body, cstr(k), cstr(v)});
  // A lone zero byte, where the next name would start, ends the parameter list.
  body.push_back(0);
  return untyped(body);
}
inline Bytes Query(std::string_view sql) { return msg('Q', cstr(sql)); }
inline Bytes Terminate() { return msg('X', {}); }
inline Bytes Password(std::string_view pw) { return msg('p', cstr(pw)); }
inline Bytes Sync() { return msg('S', {}); }
inline Bytes Flush() { return msg('H', {}); }

// Backend messages.
inline Bytes AuthOk() { return msg('R', be32(0)); }
inline Bytes AuthMD5() { return msg('R', cat({be32(5), str("salt")})); }
inline Bytes ParamStatus(std::string_view k, std::string_view v) { return msg('S', cat({cstr(k), cstr(v)})); }
inline Bytes KeyData(uint32_t pid, uint32_t secret) { return msg('K', cat({be32(pid), be32(secret)})); }
// The status is 'I' when idle, 'T' inside a transaction and 'E' in a failed one.
inline Bytes Ready(char status = 'I') { return msg('Z', Bytes{static_cast<uint8_t>(status)}); }
inline Bytes Complete(std::string_view tag) { return msg('C', cstr(tag)); }
inline Bytes DataRow(std::string_view v) {
  // One column: the value's length comes first and there is no closing NUL.
  return msg('D', cat({be16(1), be32(static_cast<uint32_t>(v.size())), str(v)}));
}
inline Bytes RowDesc(std::initializer_list<std::string_view> names) {
  Bytes b = be16(static_cast<uint16_t>(names.size()));
  // After each name come 18 bytes of fixed column fields, all zero here. One byte more or less
  // puts the reader out of step.
  for (auto n : names) b = cat({b, cstr(n), Bytes(18, 0)});
  return msg('T', b);
}
// The severity goes into both the 'S' and the 'V' field, so the two can't disagree. The last zero
// byte ends the field list.
inline Bytes Error(std::string_view severity, std::string_view code, std::string_view text = "boom") {
  return msg('E', cat({Bytes{'S'}, cstr(severity), Bytes{'V'}, cstr(severity), Bytes{'C'}, cstr(code),
                       Bytes{'M'}, cstr(text), Bytes{0}}));
}
inline Bytes EmptyQuery() { return msg('I', {}); }
inline Bytes Notification(uint32_t pid, std::string_view channel, std::string_view payload) {
  return msg('A', cat({be32(pid), cstr(channel), cstr(payload)}));
}

// A fixed base time makes timestamps the same in every run, so tests can compare them exactly.
inline util::Time At(int64_t ms) { return util::Time(std::chrono::milliseconds(1'700'000'000'000 + ms)); }

// One line per event with every field a test may care about.
inline std::string Summary(const QueryEvent& e) {
  std::string tags;
  for (auto& t : e.tags) tags += fmt::format("{}={};", t.Name, t.Value);
  return fmt::format(
      "id={} action={} verb={} digest=[{}] text=[{}] db={} user={} origin={} cid={} rows={} warn={} "
      "err={} cursor={} ts={} dur={} tags={}",
      e.query, ActionText(e.action), e.verb, e.digest.view(), e.Text(), e.database, e.user, e.origin,
      e.connectionId, e.affectedRows, e.warnings, e.errors, e.IsCursorOp(),
      e.timestamp.time_since_epoch().count(), e.duration.count(), tags);
}

// Drives one connection: client bytes go to OnRequest, server bytes to OnResponse. A client
// chunk after server data starts a new turn (OnReset first), as reassembly does.
class Harness {
 public:
  explicit Harness(DecoderSettings s = {}, bool byteAtATime = false)
      : events(kEventQueueCapacity),
        st(&events, std::make_shared<const DecoderSettings>(s)),
        byteAtATime_(byteAtATime) {
    st.OnClear();
  }

  bool Client(const Bytes& b, util::Time ts = At(0)) {
    // Only a client chunk that follows server data starts a turn. Several Client calls in a row
    // stay in the same one, and in byte mode the reset comes once per call, not per byte.
    if (lastWasServer_) st.OnReset();
    lastWasServer_ = false;
    return deliver(req, b, ts, true);
  }
  bool Server(const Bytes& b, util::Time ts = At(0)) {
    lastWasServer_ = true;
    return deliver(resp, b, ts, false);
  }
  std::vector<EventPtr> Events() {
    std::vector<EventPtr> out;
    while (auto e = events.try_recv()) out.push_back(*e);
    return out;
  }
  std::vector<std::string> Summaries() {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(Summary(*e));
    return out;
  }

  // Must be declared before st, which is given a pointer to it: members are built in this order
  // and destroyed in reverse.
  EventQueue events;
  PostgreSQLConnectionState st;
  ChunkStream req{"10.0.0.1:5555"}, resp{"10.0.0.2:5432"};

 private:
  bool deliver(ChunkStream& s, const Bytes& b, util::Time ts, bool request) {
    bool r = true;
    auto call = [&] {
      s.Rewind();
      r = request ? st.OnRequest(ts, &s) : st.OnResponse(ts, &s);
      // After a false result the bytes stay, and the next call is offered them again with the new
      // ones added.
      if (r) s.Clear();
    };
    if (byteAtATime_) {
      for (uint8_t c : b) {
        s.Append(std::span<const uint8_t>(&c, 1));
        call();
      }
    } else {
      s.Append(b);
      call();
    }
    // In byte mode this is the result for the last byte only.
    return r;
  }
  bool byteAtATime_;
  bool lastWasServer_ = false;
};

}  // namespace zurid::pgsql::testing
