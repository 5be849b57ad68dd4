#pragma once
// The one reader of the stream's type definitions, shared by the record decoder and the
// allocation-free observation decoder. A definition is a wireType record, of which exactly one
// field is present:
//   wireType   { ArrayT 1, SliceT 2, StructT 3, MapT 4, GobEncoderT 5, ... 7 }
//   sliceType  { CommonType 1, Elem 2 }
//   structType { CommonType 1, Field 2 ([]fieldType) }
//   CommonType { Name 1, Id 2 }
//   fieldType  { Name 1, Id 2 }
// Lists and records are read whole, down to the end of the wireType; the other kinds are only
// named (no record of ours holds one, so nothing needs their insides).
#include <cstdint>
#include <string_view>

#include "util/gob_cursor.h"

namespace zurid::util::gob::detail {

enum class DefinedKind : uint8_t { list, record, other };

struct DefinitionHead {
  DefinedKind kind = DefinedKind::other;
  std::string_view name;  // a view into the message
  int64_t elem = 0;       // lists: the element's type id
};

namespace reader {
inline bool common(Cursor& c, DefinitionHead& h) {
  uint64_t g = 0;
  for (uint64_t e; c.ok && (e = c.uint()) != 0;) {
    g += e;
    if (g == 1) {
      h.name = c.bytes();
    } else if (g == 2) {
      c.sint();
    } else {
      return false;
    }
  }
  return c.ok;
}
}  // namespace reader

// Reads one definition payload. onField(std::string_view name, int64_t id) -> bool is called
// for each field of a record in order; returning false refuses the definition (a caller's own
// bound). False for anything malformed.
template <class OnField>
bool ReadDefinition(std::string_view payload, DefinitionHead& h, OnField&& onField) {
  Cursor c{payload};
  const uint64_t which = c.uint();
  if (!c.ok || which < 1 || which > 7) return false;
  if (which != 2 && which != 3) {
    h.kind = DefinedKind::other;
    return true;
  }
  h.kind = which == 2 ? DefinedKind::list : DefinedKind::record;
  uint64_t f = 0;
  for (uint64_t d; c.ok && (d = c.uint()) != 0;) {
    f += d;
    if (f == 1) {
      if (!reader::common(c, h)) return false;
    } else if (f == 2 && h.kind == DefinedKind::list) {
      h.elem = c.sint();
    } else if (f == 2) {
      const uint64_t n = c.uint();
      if (n > c.in.size()) return false;
      for (uint64_t i = 0; c.ok && i < n; ++i) {
        std::string_view name;
        int64_t id = 0;
        uint64_t g = 0;
        for (uint64_t e; c.ok && (e = c.uint()) != 0;) {
          g += e;
          if (g == 1) {
            name = c.bytes();
          } else if (g == 2) {
            id = c.sint();
          } else {
            return false;
          }
        }
        if (!c.ok || !onField(name, id)) return false;
      }
    } else {
      return false;
    }
  }
  // A definition message is one description record and nothing else.
  if (!c.ok || c.uint() != 0 || !c.ok) return false;
  return c.in.empty();
}

}  // namespace zurid::util::gob::detail
