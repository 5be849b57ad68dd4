#include "pgsql/framing.h"

#include "pgsql/cursor.h"

namespace zurid::pgsql {
namespace {

// Reads `len` body bytes into buf; the reader is left alone when the data is not all there.
bool readBody(MsgStream& reader, uint32_t len, std::vector<uint8_t>& buf) {
  // Ask before allocating: a large length word must not make us reserve memory for bytes
  // that have not arrived.
  if (!reader.HasBytes(len)) return false;
  buf.resize(len);
  return reader.Read(std::span<uint8_t>(buf.data(), len));
}

}  // namespace

Frame GetMsg(MsgStream& reader, bool acceptSSLresponse, std::vector<uint8_t>& buf) {
  Frame f;
  // The start-up family, the answers to an SSL request and messages that cross a segment
  // boundary take the general path below, which gives the same frame for the same bytes.
  if (FrameInPlace(reader.View(), acceptSSLresponse, f)) {
    reader.Advance(static_cast<uint32_t>(f.body.size()) + 5);
    return f;
  }
  const StreamOffset start = reader.Save();
  uint8_t t = 0;
  if (!reader.ReadByte(t)) return f;  // NeedMore, nothing consumed
  f.type = t;

  auto fail = [&](FrameStatus st) {
    reader.Load(start);
    f.status = st;
    f.hasBody = false;
    f.body = {};
    return f;
  };

  uint32_t len = 0;
  if (t == 0) {
    // Start-up family: no type byte; the 0 just read is the first byte of the length word.
    uint8_t b[3];
    if (!reader.Read(b)) return fail(FrameStatus::NeedMore);
    len = static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2];
  } else {
    if (acceptSSLresponse && (t == 'S' || t == 'N') && !reader.HasBytes(1)) {
      f.status = FrameStatus::Ok;
      return f;
    }
    if (acceptSSLresponse && t == kTlsApplicationData) {
      f.type = 'S';
      f.status = FrameStatus::Ok;
      return f;
    }
    uint8_t b[4];
    if (!reader.Read(b)) return fail(FrameStatus::NeedMore);
    len = LoadBe32(b);
    if (len >= kMaxMessageLength) return fail(FrameStatus::Corrupt);
  }
  if (len < 4) return fail(FrameStatus::Corrupt);
  if (!readBody(reader, len - 4, buf)) return fail(FrameStatus::NeedMore);
  f.status = FrameStatus::Ok;
  f.hasBody = true;
  f.body = std::span<const uint8_t>(buf.data(), len - 4);
  return f;
}

}  // namespace zurid::pgsql
