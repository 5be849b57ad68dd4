/*
 * Decodes one datagram in a single pass, keeping the type definitions in a fixed array on the
 * stack. Messages with a negative id fill that array; the first one with a positive id must be the
 * list, whose element type is then looked up by id. Field names are matched to table rows while a
 * definition is read, so decoding a record needs only row numbers. Each finished record goes to
 * the sink at once, before the rest of the datagram has been checked.
 */
#include "util/gob_observation_decoder.h"

#include <array>

#include "util/gob_cursor.h"
#include "util/gob_type_reader.h"
#include "util/record_gob.h"

namespace zurid::util::gob {
namespace detail {
namespace {

using Obs = ObservationFields;
// One past the last table row, so it can't be mistaken for a real one.
constexpr std::size_t kNoMember = rec::FieldCount<Obs>();
// These bounds fix the size of the type table; a stream with more types, or a type with more
// fields, is refused.
constexpr std::size_t kMaxTypes = 8;
constexpr std::size_t kMaxFields = 16;

struct Field {
  std::size_t member = kNoMember;  // the table row it fills, kNoMember for fields we pass over
  int64_t typeId = 0;
};

struct TypeDef {
  int64_t id = 0;
  DefinitionHead head;
  std::array<Field, kMaxFields> fields{};
  std::size_t nfields = 0;
};

// A field we know must come as the kind the table gives it; any other field of a basic kind
// is read and dropped.
bool kindFits(const Field& f) {
  if (f.member == kNoMember) return f.typeId >= kBoolId && f.typeId <= kStringId;
  return f.typeId == rec::FieldWire<Obs>(f.member);
}

Result<std::size_t> bad(std::string_view what) { return Fail("gob: " + std::string(what)); }

}  // namespace

Result<std::size_t> decodeObservationStream(std::string_view datagram, ObservationSink sink) {
  std::array<TypeDef, kMaxTypes> types{};
  std::size_t ntypes = 0;
  auto find = [&](int64_t id) -> const TypeDef* {
    for (std::size_t i = 0; i < ntypes; ++i)
      if (types[i].id == id) return &types[i];
    return nullptr;
  };
  Cursor all{datagram};
  while (!all.in.empty()) {
    const uint64_t count = all.uint();
    if (!all.ok || count == 0 || count > all.in.size()) return bad("invalid message length");
    Cursor m{all.in.substr(0, count)};
    all.in.remove_prefix(count);
    const int64_t id = m.sint();
    if (!m.ok || id == 0) return bad("invalid type id");
    if (id < 0) {
      // The limit is tested before types[ntypes] is touched, and a repeated id is refused rather
      // than replacing the earlier type.
      if (-id < 64 || find(-id) || ntypes == kMaxTypes) return bad("bad type definition");
      TypeDef& t = types[ntypes];
      t = TypeDef{};
      t.id = -id;
      const bool ok = ReadDefinition(m.in, t.head, [&t](std::string_view name, int64_t typeId) {
        // Returning false makes ReadDefinition fail, so a seventeenth field rejects the whole
        // datagram.
        if (t.nfields == kMaxFields) return false;
        t.fields[t.nfields++] = Field{rec::FieldIndex<Obs>(name), typeId};
        return true;
      });
      // Other kinds never carry observations.
      if (!ok || t.head.kind == DefinedKind::other) return bad("bad type definition");
      ++ntypes;
      continue;
    }
    // The one value: a list of records.
    const TypeDef* list = find(id);
    if (!list || list->head.kind != DefinedKind::list) return bad("value is not a list");
    // The lookup waits until the value arrives, so the list and its element type may be defined in
    // either order.
    const TypeDef* elem = find(list->head.elem);
    if (!elem || elem->head.kind != DefinedKind::record) return bad("list element is not a record");
    // Checks the fields of the definition, even those no record carries, before the first record
    // reaches the sink. The skipping code below relies on this: a field it passes over is of a
    // basic kind.
    for (std::size_t i = 0; i < elem->nfields; ++i)
      if (!kindFits(elem->fields[i])) return bad("unexpected field kind");
    // uint() also returns 0 on a shortage, so the value alone would not prove that the delta was
    // there.
    if (m.uint() != 0 || !m.ok) return bad("bad list value");  // a lone value opens with delta 0
    const uint64_t n = m.uint();
    // Even an empty record takes one byte, its closing 0, so a count above the bytes left can't be
    // true.
    if (!m.ok || n > m.in.size()) return bad("bad list length");
    for (uint64_t k = 0; k < n; ++k) {
      // A fresh record each time: fields left out of the stream must read as zero, not as the
      // previous record's values.
      ObservationFields o;
      int64_t f = -1;
      for (uint64_t d; m.ok && (d = m.uint()) != 0;) {
        if (d > elem->nfields || f + static_cast<int64_t>(d) >= static_cast<int64_t>(elem->nfields))
          return bad("field number out of range");
        f += static_cast<int64_t>(d);
        const Field& fd = elem->fields[static_cast<std::size_t>(f)];
        if (fd.member != kNoMember) {
          // A refusal with the cursor still good is reported here; a shortage clears m.ok, ends
          // the loop and is reported as a truncated record.
          if (!rec::ReadGobField(m, fd.member, o) && m.ok) return bad("value out of range");
        } else if (fd.typeId == kBytesId || fd.typeId == kStringId) {
          m.bytes();
        } else {
          // Booleans, integers and floats all travel as one unsigned number, so a single read
          // skips any of them.
          m.uint();
        }
      }
      if (!m.ok) return bad("truncated record");
      sink.call(sink.ctx, o);
    }
    if (!m.in.empty()) return bad("extra data in list");
    if (!all.in.empty()) return bad("data after the list");
    return static_cast<std::size_t>(n);
  }
  // Reached by an empty datagram or one holding only definitions.
  return bad("no list in the datagram");
}

}  // namespace detail
}  // namespace zurid::util::gob
