#pragma once
// Writer for the self-describing binary stream the aggregator and the sibling agent (and Go
// programs in general) read with encoding/gob. Only what the agent sends is supported:
// booleans, unsigned and signed integers, floats, strings and bytes, records of those, and
// lists; the `Observation` list for the aggregator is built here, other records by their
// senders from the definition helpers.
//
// Stream layout: a sequence of messages, each `| uint byte count | int type id | payload |`.
// Before the first value of a user type, the stream carries that type's definition as a
// message under the negated id. Every datagram we send is a fresh stream, so every datagram
// repeats the definitions and a receiver can decode each one on its own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "util/record_table.h"

namespace zurid::util::gob {

// Ids of the built-in kinds; fixed by the format.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;

// Ids we give our own types. A decoder learns them from the stream's definitions; these are
// the numbers a fresh Go process would pick for []Observation (element first), so our
// datagrams are byte-identical to what a Go sender writes.
inline constexpr int64_t kObservationId = 65;
inline constexpr int64_t kObservationListId = 66;

// Values below 128 take one byte; larger ones a byte holding the negated byte count, then
// the big-endian bytes without leading zeros.
void PutUint(std::string& b, uint64_t v);
// Zig-zag style: 2i for i >= 0, 2(-i-1)+1 otherwise, then as unsigned.
void PutInt(std::string& b, int64_t v);
// The IEEE-754 bits with their bytes reversed, as unsigned (so small exponents stay short).
void PutFloat(std::string& b, double v);
void PutString(std::string& b, std::string_view s);
inline void PutBool(std::string& b, bool v) { PutUint(b, v ? 1 : 0); }
// Type id of the format's own "any value" kind (a field that may hold a value of any type).
inline constexpr int64_t kInterfaceId = 8;

// One field of a record type: its name and the id of its type.
struct FieldDef {
  std::string_view name;
  int64_t id;
};
// Appends the definition message of a record type (negated id, then its description).
void PutStructType(std::string& out, int64_t id, std::string_view name, std::span<const FieldDef> fields);
// Appends the definition message of a list type of elem (a top-level list has no name).
void PutSliceType(std::string& out, int64_t id, int64_t elem, std::string_view name = {});

// Writes a record's fields as (field-number increment, value) pairs, leaving out fields at
// their zero value, and closes it. Call field() once per field, in order.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& b) : b_(b) {}
  template <class Put>
  void field(bool present, Put&& put) {
    if (present) {
      PutUint(b_, delta_);
      put(b_);
      delta_ = 1;
    } else {
      ++delta_;
    }
  }
  void end() { PutUint(b_, 0); }

 private:
  std::string& b_;
  uint64_t delta_ = 1;
};

// Appends one whole message: its byte count, the type id, then the payload.
void PutMessage(std::string& b, int64_t typeId, std::string_view payload);

// One record as the aggregator sees it. Field order and names are part of the wire format.
// The name is a view: the sender's own text, or the received datagram.
struct ObservationFields {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
  uint32_t Timestamp = 0;
  double Rate = 0;
};

inline constexpr auto kObservationFields = std::tuple{
    rec::Field{"Host", kUintId, &ObservationFields::Host, "host"},
    rec::Field{"Name", kStringId, &ObservationFields::Name, "name"},
    rec::Field{"Value", kFloatId, &ObservationFields::Value, "value"},
    rec::Field{"Type", kUintId, &ObservationFields::Type, "type"},
    rec::Field{"Timestamp", kUintId, &ObservationFields::Timestamp, "timestamp"},
    rec::Field{"Rate", kFloatId, &ObservationFields::Rate, "rate"},
};
constexpr const auto& RecordFields(std::type_identity<ObservationFields>) { return kObservationFields; }

// Appends one Observation record (fields with zero values left out) to a list payload.
void PutObservationRecord(std::string& b, const ObservationFields& o);

// The two definition messages (list first, then the record) that open every stream.
std::string_view ObservationTypeDefinitions();

// Encodes a list of observations as one fresh stream into `out` (replacing its contents).
// `scratch` is reused for the value message so steady-state encoding does not allocate.
// Obs is any type with the ObservationFields members (Host, Name, Value, Type, Timestamp
// (a number or a timestamp with Unix()), Rate).
template <class Obs>
void EncodeObservationStream(std::span<const Obs> batch, std::string& out, std::string& scratch) {
  out.clear();
  out.append(ObservationTypeDefinitions());
  scratch.clear();
  // A top-level value that is not a record is preceded by a zero field delta.
  PutUint(scratch, 0);
  PutUint(scratch, batch.size());
  for (const Obs& o : batch) {
    uint32_t ts;
    if constexpr (requires { o.Timestamp.Unix(); }) {
      ts = o.Timestamp.Unix();
    } else {
      ts = static_cast<uint32_t>(o.Timestamp);
    }
    PutObservationRecord(scratch, ObservationFields{o.Host, std::string_view(o.Name), o.Value,
                                                    static_cast<uint8_t>(o.Type), ts, o.Rate});
  }
  PutMessage(out, kObservationListId, scratch);
}

}  // namespace zurid::util::gob
