#include "util/gob_observation_decoder.h"

#include <array>
#include <bit>

#include "util/gob_cursor.h"

namespace zurid::util::gob {
namespace detail {
namespace {

// Which Observation member a record field fills.
enum class Slot : uint8_t { none, host, name, value, type, timestamp, rate };

constexpr std::size_t kMaxTypes = 8;
constexpr std::size_t kMaxFields = 16;

struct Field {
  Slot to = Slot::none;
  int64_t typeId = 0;
};

struct TypeDef {
  int64_t id = 0;
  bool isSlice = false, isStruct = false;
  int64_t elem = 0;
  std::string_view name;
  std::array<Field, kMaxFields> fields{};
  std::size_t nfields = 0;
};

Slot slotOf(std::string_view name) {
  if (name == "Host") return Slot::host;
  if (name == "Name") return Slot::name;
  if (name == "Value") return Slot::value;
  if (name == "Type") return Slot::type;
  if (name == "Timestamp") return Slot::timestamp;
  if (name == "Rate") return Slot::rate;
  return Slot::none;
}

// The kind each member must be sent as.
bool kindFits(Slot s, int64_t typeId) {
  switch (s) {
    case Slot::host:
    case Slot::type:
    case Slot::timestamp:
      return typeId == kUintId;
    case Slot::name:
      return typeId == kStringId;
    case Slot::value:
    case Slot::rate:
      return typeId == kFloatId;
    case Slot::none:
      return typeId >= kBoolId && typeId <= kStringId;
  }
  return false;
}

Result<std::size_t> bad(std::string_view what) { return Fail("gob: " + std::string(what)); }

// CommonType { Name string; Id int }
bool readCommon(Cursor& c, TypeDef& t) {
  uint64_t g = 0;
  for (uint64_t e; c.ok && (e = c.uint()) != 0;) {
    g += e;
    if (g == 1) {
      t.name = c.bytes();
    } else if (g == 2) {
      c.sint();
    } else {
      return false;
    }
  }
  return c.ok;
}

// wireType { ArrayT 0, SliceT 1, StructT 2, MapT 3, ... }, exactly one present.
bool readDefinition(Cursor& c, TypeDef& t) {
  const uint64_t which = c.uint();
  if (which == 2) {  // sliceType { CommonType; Elem typeId }
    t.isSlice = true;
    uint64_t f = 0;
    for (uint64_t d; c.ok && (d = c.uint()) != 0;) {
      f += d;
      if (f == 1) {
        if (!readCommon(c, t)) return false;
      } else if (f == 2) {
        t.elem = c.sint();
      } else {
        return false;
      }
    }
  } else if (which == 3) {  // structType { CommonType; Field []fieldType{Name; Id} }
    t.isStruct = true;
    uint64_t f = 0;
    for (uint64_t d; c.ok && (d = c.uint()) != 0;) {
      f += d;
      if (f == 1) {
        if (!readCommon(c, t)) return false;
      } else if (f == 2) {
        const uint64_t n = c.uint();
        if (n > kMaxFields) return false;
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
          t.fields[t.nfields++] = Field{slotOf(name), id};
        }
      } else {
        return false;
      }
    }
  } else {
    return false;  // other kinds never carry observations
  }
  // A definition message is one description record and nothing else.
  if (!c.ok || c.uint() != 0 || !c.ok) return false;
  return c.in.empty();
}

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
      if (-id < 64 || find(-id) || ntypes == kMaxTypes) return bad("bad type definition");
      TypeDef& t = types[ntypes];
      t = TypeDef{};
      t.id = -id;
      if (!readDefinition(m, t)) return bad("bad type definition");
      ++ntypes;
      continue;
    }
    // The one value: a list of records.
    const TypeDef* list = find(id);
    if (!list || !list->isSlice) return bad("value is not a list");
    const TypeDef* rec = find(list->elem);
    if (!rec || !rec->isStruct) return bad("list element is not a record");
    for (std::size_t i = 0; i < rec->nfields; ++i)
      if (!kindFits(rec->fields[i].to, rec->fields[i].typeId)) return bad("unexpected field kind");
    if (m.uint() != 0 || !m.ok) return bad("bad list value");  // a lone value opens with delta 0
    const uint64_t n = m.uint();
    if (!m.ok || n > m.in.size()) return bad("bad list length");
    for (uint64_t k = 0; k < n; ++k) {
      ObservationFields o;
      int64_t f = -1;
      for (uint64_t d; m.ok && (d = m.uint()) != 0;) {
        if (d > rec->nfields || f + static_cast<int64_t>(d) >= static_cast<int64_t>(rec->nfields))
          return bad("field number out of range");
        f += static_cast<int64_t>(d);
        const Field& fd = rec->fields[static_cast<std::size_t>(f)];
        switch (fd.to) {
          case Slot::host:
            o.Host = m.uint();
            break;
          case Slot::name:
            o.Name = m.bytes();
            break;
          case Slot::value:
            o.Value = m.flt();
            break;
          case Slot::type: {
            const uint64_t v = m.uint();
            if (v > 0xff) return bad("type letter out of range");
            o.Type = static_cast<uint8_t>(v);
            break;
          }
          case Slot::timestamp: {
            const uint64_t v = m.uint();
            if (v > 0xffffffffu) return bad("timestamp out of range");
            o.Timestamp = static_cast<uint32_t>(v);
            break;
          }
          case Slot::rate:
            o.Rate = m.flt();
            break;
          case Slot::none:
            if (fd.typeId == kBytesId || fd.typeId == kStringId) {
              m.bytes();
            } else {
              m.uint();
            }
            break;
        }
      }
      if (!m.ok) return bad("truncated record");
      sink.call(sink.ctx, o);
    }
    if (!m.in.empty()) return bad("extra data in list");
    if (!all.in.empty()) return bad("data after the list");
    return static_cast<std::size_t>(n);
  }
  return bad("no list in the datagram");
}

}  // namespace detail
}  // namespace zurid::util::gob
