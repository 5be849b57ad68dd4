#include "util/gob_encoder.h"

#include <bit>
#include <cstring>

#include "util/record_gob.h"

namespace zurid::util::gob {

void PutUint(std::string& b, uint64_t v) {
  if (v < 0x80) {
    b.push_back(static_cast<char>(v));
    return;
  }
  char tmp[9];
  int n = 0;
  while (v != 0) {
    tmp[8 - n] = static_cast<char>(v & 0xff);
    v >>= 8;
    ++n;
  }
  tmp[8 - n] = static_cast<char>(-n);
  b.append(tmp + 8 - n, static_cast<size_t>(n) + 1);
}

void PutInt(std::string& b, int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(b, u);
}

void PutFloat(std::string& b, double v) { PutUint(b, std::byteswap(std::bit_cast<uint64_t>(v))); }

void PutString(std::string& b, std::string_view s) {
  PutUint(b, s.size());
  b.append(s);
}

void PutMessage(std::string& b, int64_t typeId, std::string_view payload) {
  // The byte count covers the type id too; ids of our types take at most two bytes.
  std::string head;
  PutInt(head, typeId);
  PutUint(b, head.size() + payload.size());
  b.append(head);
  b.append(payload);
}

void PutObservationRecord(std::string& b, const ObservationFields& o) { rec::PutGobRecord(b, o); }

namespace {

// Field numbers of the format's own description records.
//   wireType   { ArrayT 0, SliceT 1, StructT 2, MapT 3, ... }
//   sliceType  { CommonType 0, Elem 1 }
//   structType { CommonType 0, Field 1 ([]fieldType) }
//   CommonType { Name 0, Id 1 }
//   fieldType  { Name 0, Id 1 }
void putCommonType(std::string& b, std::string_view name, int64_t id) {
  if (!name.empty()) {
    PutUint(b, 1);
    PutString(b, name);
    PutUint(b, 1);
  } else {
    PutUint(b, 2);
  }
  PutInt(b, id);
  PutUint(b, 0);
}

}  // namespace

void PutSliceType(std::string& out, int64_t id, int64_t elem, std::string_view name) {
  // wireType{SliceT: {CommonType{name, id}, Elem: elem}}
  std::string p;
  PutUint(p, 2);  // SliceT
  PutUint(p, 1);  // CommonType
  putCommonType(p, name, id);
  PutUint(p, 1);  // Elem
  PutInt(p, elem);
  PutUint(p, 0);  // end sliceType
  PutUint(p, 0);  // end wireType
  PutMessage(out, -id, p);
}

void PutStructType(std::string& out, int64_t id, std::string_view name, std::span<const FieldDef> fields) {
  // wireType{StructT: {CommonType{name, id}, Field: [...]}}
  std::string p;
  PutUint(p, 3);  // StructT
  PutUint(p, 1);  // CommonType
  putCommonType(p, name, id);
  if (!fields.empty()) {
    PutUint(p, 1);  // Field
    PutUint(p, fields.size());
    for (const auto& f : fields) {
      PutUint(p, 1);
      PutString(p, f.name);
      PutUint(p, 1);
      PutInt(p, f.id);
      PutUint(p, 0);
    }
  }
  PutUint(p, 0);  // end structType
  PutUint(p, 0);  // end wireType
  PutMessage(out, -id, p);
}

namespace {

std::string buildDefinitions() {
  std::string out;
  PutSliceType(out, kObservationListId, kObservationId);
  static constexpr auto fields = rec::GobFieldDefs<ObservationFields>();
  PutStructType(out, kObservationId, "Observation", fields);
  return out;
}

}  // namespace

std::string_view ObservationTypeDefinitions() {
  static const std::string defs = buildDefinitions();
  return defs;
}

}  // namespace zurid::util::gob
