#pragma once
// Message framing: cuts one protocol message out of a stream without consuming anything until
// the whole message is there. "Needs more data" and "corrupt" are distinct results.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pgsql/cursor.h"
#include "pgsql/stream.h"

namespace zurid::pgsql {

// Length words at or above this are refused: no message of the protocol comes near it, and it
// bounds what a hostile length can make us buffer.
inline constexpr uint32_t kMaxMessageLength = 24u << 20;  // 25,165,824

inline constexpr std::string_view kInvalidLength = "Invalid length for msgtype";

// The first byte of a TLS record carrying application data.
inline constexpr uint8_t kTlsApplicationData = 0x17;

enum class FrameStatus : uint8_t { Ok, NeedMore, Corrupt };

struct Frame {
  FrameStatus status = FrameStatus::NeedMore;
  uint8_t type = 0;               // type byte; 0 for the untyped start-up family
  bool hasBody = false;           // false only for the server's one-byte SSL answer (or a TLS record)
  std::span<const uint8_t> body;  // valid until the next GetMsg or until the stream is trimmed
};

// Frames the typed message at the front of `v`, a run of bytes lying in one segment, when it
// lies there whole: nearly every message does. The start-up family and the answers to an SSL
// request are left to GetMsg, as are messages that do not end inside `v`. On success `f`
// views the body in place and the message is f.body.size() + 5 bytes long.
inline bool FrameInPlace(std::span<const uint8_t> v, bool acceptSSLresponse, Frame& f) {
  if (v.size() < 5 || v[0] == 0) return false;
  if (acceptSSLresponse && (v[0] == 'S' || v[0] == 'N' || v[0] == kTlsApplicationData)) return false;
  const uint32_t len = LoadBe32(v.data() + 1);
  if (len < 4 || len >= kMaxMessageLength || len >= v.size()) return false;
  f.type = v[0];
  f.status = FrameStatus::Ok;
  f.hasBody = true;
  f.body = v.subspan(5, len - 4);
  return true;
}

// Reads one message. `acceptSSLresponse`: a lone 'S'/'N' is the answer to an SSL request, and a
// TLS application-data record (0x17) means the connection is encrypted. A body that lies
// within one segment is viewed in place; one that crosses segments is copied into `buf`, which
// is reused from message to message.
Frame GetMsg(MsgStream& reader, bool acceptSSLresponse, std::vector<uint8_t>& buf);

}  // namespace zurid::pgsql
