/*
 * Turns a byte stream into records, one for each successful call of Next. Bytes collect in buf_,
 * with pos_ marking the first unread one; fill tops the buffer up until a whole message is there,
 * and Next then cuts the message out and reads its type id. A negative id sends the payload to
 * defineType, which adds to types_, and the loop goes on; a positive id sends it to decodeValue,
 * which looks the type up there and ends the call. A definition must therefore come before its
 * values, and stays known across calls.
 */
#include "util/gob_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/gob_cursor.h"
#include "util/gob_encoder.h"
#include "util/gob_type_reader.h"

namespace zurid::util::gob {
namespace {

using detail::Cursor;

Result<void> corrupt(std::string_view what) { return Fail(std::string("gob: ") + std::string(what)); }

}  // namespace

uint64_t Record::Uint(std::string_view name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return 0;
  if (auto* u = std::get_if<uint64_t>(&it->second)) return *u;
  // A negative signed value wraps: -1 comes back as 2^64 - 1.
  if (auto* i = std::get_if<int64_t>(&it->second)) return static_cast<uint64_t>(*i);
  return 0;
}

// The view points into the record's own string, so it must not outlive the record or a change to
// that field.
std::string_view Record::String(std::string_view name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return {};
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

Decoder Decoder::FromBytes(std::string_view data) {
  // The text is copied, so the caller's buffer may go away. Text and position are shared because a
  // std::function can be copied, and the copies must advance together.
  auto rest = std::make_shared<std::string>(data);
  auto pos = std::make_shared<std::size_t>(0);
  return Decoder([rest, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    const std::size_t k = std::min(n, rest->size() - *pos);
    std::copy_n(rest->data() + *pos, k, buf);
    *pos += k;
    return k;
  });
}

Result<bool> Decoder::fill(std::size_t n) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n) {
    if (pos_ > 0) {
      // Moves the unread bytes to the front, so the n bytes asked for end up contiguous. This
      // invalidates views into buf_, so a message must be fully decoded before the next fill.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t have = buf_.size();
    buf_.resize(std::max<std::size_t>(have + 4096, n));
    auto r = read_(buf_.data() + have, buf_.size() - have);
    if (!r) {
      // Drops only the space added for this read; the unread bytes stay in place.
      buf_.resize(have);
      return std::unexpected(r.error());
    }
    buf_.resize(have + *r);
    if (*r == 0) {
      if (buf_.empty()) return false;
      return Fail("unexpected EOF");
    }
  }
  return true;
}

Result<Record> Decoder::Next() {
  for (;;) {
    // The byte count: one byte, or a length byte and up to eight more.
    auto more = fill(1);
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail("EOF");
    std::size_t head = 1;
    const auto b0 = static_cast<uint8_t>(buf_[pos_]);
    // The first byte holds the negated count of the bytes after it: 0xFE is -2 as a signed byte,
    // so head becomes 3. 0x80 would give 129 and is refused below.
    if (b0 >= 0x80) head += static_cast<std::size_t>(-static_cast<int8_t>(b0));
    if (head > 9) return Fail("gob: invalid message length");
    if (auto r = fill(head); !r || !*r) return r ? Fail("unexpected EOF") : std::unexpected(r.error());
    Cursor hc{std::string_view(buf_).substr(pos_, head)};
    const uint64_t count = hc.uint();
    // Checked before the payload is fetched, so a claimed length cannot make the buffer grow past
    // the bound.
    if (!hc.ok || count == 0 || count > kMaxMessage) return Fail("gob: invalid message length");
    if (auto r = fill(head + count); !r || !*r)
      return r ? Fail("unexpected EOF") : std::unexpected(r.error());
    Cursor m{std::string_view(buf_).substr(pos_ + head, count)};
    // Advancing first means that a message that fails to decode is still consumed. The view in m
    // stays valid, since buf_ changes only in fill.
    pos_ += head + count;
    const int64_t id = m.sint();
    if (!m.ok || id == 0) return Fail("gob: invalid type id");
    if (id < 0) {
      if (auto r = defineType(-id, m.in); !r) return std::unexpected(r.error());
      continue;
    }
    return decodeValue(id, m.in);
  }
}

Result<void> Decoder::defineType(int64_t id, std::string_view payload) {
  if (id < 64) return corrupt("redefinition of a built-in type");
  if (types_.contains(id)) return corrupt("type redefined");
  TypeDef t;
  detail::DefinitionHead head;
  const bool ok = detail::ReadDefinition(payload, head, [&t](std::string_view name, int64_t fieldId) {
    t.fields.push_back(DefinedField{std::string(name), fieldId});
    return true;
  });
  if (!ok) return corrupt("bad type definition");
  // Lists, maps and custom encodings are remembered as such: a record that holds one cannot be
  // read, and says so.
  t.isStruct = head.kind == detail::DefinedKind::record;
  // Copies the name out of the message, whose bytes the next fill may overwrite.
  t.name = head.name;
  types_.emplace(id, std::move(t));
  return {};
}

Result<Record> Decoder::decodeValue(int64_t id, std::string_view payload) const {
  auto it = types_.find(id);
  if (it == types_.end()) return Fail("gob: value of an unknown type");
  const TypeDef& t = it->second;
  if (!t.isStruct) return Fail("gob: value is not a record");
  Record rec;
  rec.typeName = t.name;
  Cursor c{payload};
  int64_t f = -1;
  for (uint64_t d; c.ok && (d = c.uint()) != 0;) {
    // Each delta counts from the previous field, starting at -1: with three fields, deltas 1 and 2
    // select fields 0 and 2. Testing d alone first keeps a huge value out of the signed addition.
    if (d > t.fields.size() || f + static_cast<int64_t>(d) >= static_cast<int64_t>(t.fields.size())) {
      return Fail("gob: field number out of range");
    }
    f += static_cast<int64_t>(d);
    const DefinedField& fd = t.fields[f];
    FieldValue v;
    switch (fd.id) {
      case kBoolId:
      case kUintId:
        v = c.uint();
        break;
      case kIntId:
        v = c.sint();
        break;
      case kFloatId:
        v = c.flt();
        break;
      case kBytesId:
      case kStringId:
        v = std::string(c.bytes());
        break;
      default:
        // Reached only when the value carries such a field; a record that leaves it out still
        // decodes.
        return Fail("gob: field " + fd.name + " of " + t.name + " is not of a basic kind");
    }
    rec.fields.insert_or_assign(fd.name, std::move(v));
  }
  if (!c.ok) return Fail("gob: truncated record");
  if (!c.in.empty()) return Fail("gob: extra data in record");
  return rec;
}

}  // namespace zurid::util::gob
