#pragma once
// A record that crosses a wire is one struct plus one constexpr table of its fields, in wire
// order: (name, wire type, member, JSON key, omit-if-empty, JSON form). The table drives the
// record's binary encoding and decoding (here) and its JSON (record_json.h), on the agent's and
// the collector's side alike, so a new field is a new member plus a new row. This header is the
// table's vocabulary; the codecs are record_gob.h and record_json.h.
//
// A record type makes its table known with one function found by argument-dependent lookup:
//   constexpr const auto& RecordFields(std::type_identity<MyRecord>) { return kMyRecordFields; }
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace zurid::util::rec {

// How a member is written in JSON.
enum class JsonForm : uint8_t {
  value,    // as its own JSON type
  decimal,  // a 64-bit id as a decimal string: JSON numbers lose bits past 2^53
  base64,   // bytes
  none,     // not part of the JSON form
};

// The wire type of a field of a record that has no binary form (it only ever travels as JSON).
inline constexpr int64_t kJsonOnly = 0;

template <class R, class M>
struct Field {
  std::string_view name;  // the binary form's field name
  int64_t wire;           // the binary form's type id (gob::kUintId, ...)
  M R::*member;
  std::string_view json;   // the JSON key
  bool omitEmpty = false;  // JSON: left out at its zero value (the binary form always is)
  JsonForm form = JsonForm::value;
};

// (Spelled out for the compilers that do not deduce an aggregate's arguments by themselves.)
template <class R, class M>
Field(std::string_view, int64_t, M R::*, std::string_view, bool = false, JsonForm = JsonForm::value)
    -> Field<R, M>;

// A field the record's wire type declares but this system never fills: the binary form leaves
// it out, JSON writes null for it (jsonNull) or nothing.
struct Declared {
  std::string_view name;
  int64_t wire;
  std::string_view json;
  bool jsonNull = false;
};

template <class R>
constexpr const auto& FieldsOf() {
  return RecordFields(std::type_identity<R>{});
}

template <class R>
concept Tabled = requires {
  RecordFields(std::type_identity<R>{});
};

// The member types a table may use: unsigned and signed integers, floats, bools, texts, and
// timestamps (anything with Unix() and a constructor from those seconds).
template <class M>
concept Timestamp = requires(const M& m) {
  { m.Unix() } -> std::convertible_to<uint64_t>;
};

template <class M>
constexpr bool IsZero(const M& v) {
  if constexpr (Timestamp<M>) {
    return v.Unix() == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == M{};  // a negative zero counts as zero, as the Go encoder has it
  }
}

// Calls fn(field) for every row of R's table, in order.
template <class R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, FieldsOf<R>());
}

template <class R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(FieldsOf<R>())>>;
}

}  // namespace zurid::util::rec
