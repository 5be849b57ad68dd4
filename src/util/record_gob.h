#pragma once
// The binary form of a tabled record (see record_table.h): its type definition, its value
// record, and its decoding, both from the generic decoder's records and straight off the wire.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/gob_cursor.h"
#include "util/gob_decoder.h"
#include "util/gob_encoder.h"
#include "util/record_table.h"

namespace zurid::util::rec {

// The (name, type id) list of R's type definition.
template <class R>
constexpr auto GobFieldDefs() {
  std::array<gob::FieldDef, FieldCount<R>()> out{};
  std::size_t i = 0;
  ForEachField<R>([&](const auto& f) { out[i++] = gob::FieldDef{f.name, f.wire}; });
  return out;
}

namespace detail {
template <class M>
void putValue(std::string& b, const M& v) {
  if constexpr (Timestamp<M>) {
    gob::PutUint(b, v.Unix());
  } else if constexpr (std::same_as<M, bool>) {
    gob::PutBool(b, v);
  } else if constexpr (std::unsigned_integral<M>) {
    gob::PutUint(b, v);
  } else if constexpr (std::signed_integral<M>) {
    gob::PutInt(b, v);
  } else if constexpr (std::floating_point<M>) {
    gob::PutFloat(b, v);
  } else {
    gob::PutString(b, std::string_view(v));
  }
}
}  // namespace detail

// Appends r's value record (fields at their zero value left out) to b.
template <class R>
void PutGobRecord(std::string& b, const R& r) {
  gob::RecordWriter w(b);
  ForEachField<R>([&](const auto& f) {
    if constexpr (std::same_as<std::remove_cvref_t<decltype(f)>, Declared>) {
      w.field(false, [](std::string&) {});
    } else {
      const auto& v = r.*f.member;
      w.field(!IsZero(v), [&](std::string& x) { detail::putValue(x, v); });
    }
  });
  w.end();
}

// Fills r from a record the generic decoder read, by field name; fields absent from the record
// keep their value. Numbers are taken as the sender wrote them (narrowed like a cast).
template <class R>
void FromGobRecord(const gob::Record& rec, R& r) {
  ForEachField<R>([&](const auto& f) {
    if constexpr (!std::same_as<std::remove_cvref_t<decltype(f)>, Declared>) {
      auto& v = r.*f.member;
      using M = std::remove_cvref_t<decltype(v)>;
      auto it = rec.fields.find(f.name);
      if (it == rec.fields.end()) return;
      if constexpr (Timestamp<M>) {
        v = M(static_cast<uint32_t>(rec.Uint(f.name)));
      } else if constexpr (std::same_as<M, bool>) {
        v = rec.Uint(f.name) != 0;
      } else if constexpr (std::integral<M>) {
        v = static_cast<M>(rec.Uint(f.name));
      } else if constexpr (std::floating_point<M>) {
        const auto* d = std::get_if<double>(&it->second);
        v = d ? static_cast<M>(*d) : M{};
      } else {
        v = M(rec.String(f.name));
      }
    }
  });
}

// Reads the value of R's row `index` from c into r, as the type id `wire` the stream declared
// for it (checked by WireFits beforehand). False when a number does not fit the member.
// Texts are views into the input where the member is a view: nothing allocates.
template <class R>
bool ReadGobField(gob::detail::Cursor& c, std::size_t index, R& r) {
  bool ok = true;
  std::size_t i = 0;
  ForEachField<R>([&](const auto& f) {
    if (i++ != index) return;
    if constexpr (!std::same_as<std::remove_cvref_t<decltype(f)>, Declared>) {
      auto& v = r.*f.member;
      using M = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::same_as<M, bool>) {
        v = c.uint() != 0;
      } else if constexpr (std::unsigned_integral<M>) {
        const uint64_t u = c.uint();
        ok = u <= std::numeric_limits<M>::max();
        v = static_cast<M>(u);
      } else if constexpr (std::signed_integral<M>) {
        const int64_t s = c.sint();
        ok = s >= std::numeric_limits<M>::min() && s <= std::numeric_limits<M>::max();
        v = static_cast<M>(s);
      } else if constexpr (std::floating_point<M>) {
        v = static_cast<M>(c.flt());
      } else {
        v = M(c.bytes());
      }
    }
  });
  return ok;
}

// R's row of that name, or FieldCount<R>() when it has none.
template <class R>
constexpr std::size_t FieldIndex(std::string_view name) {
  std::size_t i = 0, found = FieldCount<R>();
  ForEachField<R>([&](const auto& f) {
    if (found == FieldCount<R>() && f.name == name) found = i;
    ++i;
  });
  return found;
}

// The type id R's table gives the row `index`.
template <class R>
constexpr int64_t FieldWire(std::size_t index) {
  int64_t wire = 0;
  std::size_t i = 0;
  ForEachField<R>([&](const auto& f) {
    if (i++ == index) wire = f.wire;
  });
  return wire;
}

// One connection's stream of records of type R: the type definitions (defs) before the first
// value, then one value message per record under the record's type id.
template <class R>
class GobStreamWriter {
 public:
  GobStreamWriter(int64_t typeId, std::string_view defs) : typeId_(typeId), defs_(defs) {}
  // Appends the messages for r to out.
  void Encode(const R& r, std::string& out) {
    if (!defined_) {
      out.append(defs_);
      defined_ = true;
    }
    scratch_.clear();
    PutGobRecord(scratch_, r);
    gob::PutMessage(out, typeId_, scratch_);
  }

 private:
  int64_t typeId_;
  std::string_view defs_;
  bool defined_ = false;
  std::string scratch_;
};

}  // namespace zurid::util::rec
