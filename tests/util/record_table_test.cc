// The record tables: one struct plus one table gives a record its binary form, its decoding
// and its JSON. The probe records here are test-only; ProbeV2 is Probe with one field added,
// which takes a member and a row and nothing else.
#include "util/record_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "util/gob_decoder.h"
#include "util/metric_agent_data.h"
#include "util/record_gob.h"
#include "util/record_json.h"

namespace zurid::util::rec {
namespace {

struct Probe {
  uint64_t Id = 0;
  std::string Name;
  double Score = 0;
  bool Flag = false;
  int64_t Delta = 0;
  std::string Blob;
  uint32_t Count = 0;
  bool operator==(const Probe&) const = default;
};

inline constexpr auto kProbeFields = std::tuple{
    Field{"Id", gob::kUintId, &Probe::Id, "id", false, JsonForm::decimal},
    Field{"Name", gob::kStringId, &Probe::Name, "name"},
    Field{"Score", gob::kFloatId, &Probe::Score, "score"},
    Field{"Flag", gob::kBoolId, &Probe::Flag, "flag"},
    Field{"Delta", gob::kIntId, &Probe::Delta, "delta"},
    Declared{"Extra", 70, "extra", true},
    Field{"Blob", gob::kBytesId, &Probe::Blob, "blob", false, JsonForm::base64},
    Field{"Count", gob::kUintId, &Probe::Count, "count", true},
};
constexpr const auto& RecordFields(std::type_identity<Probe>) { return kProbeFields; }

// The same record with a field added: the member, and its row.
struct ProbeV2 : Probe {
  std::string Note;
};
inline constexpr auto kProbeV2Fields =
    std::tuple_cat(kProbeFields, std::tuple{Field{"Note", gob::kStringId, &ProbeV2::Note, "note", true}});
constexpr const auto& RecordFields(std::type_identity<ProbeV2>) { return kProbeV2Fields; }

std::string hex(std::string_view b) {
  std::string s;
  for (unsigned char c : b) {
    s.push_back("0123456789abcdef"[c >> 4]);
    s.push_back("0123456789abcdef"[c & 15]);
  }
  return s;
}

template <class R>
std::string stream(const std::vector<R>& records, std::string_view typeName) {
  std::string out;
  static constexpr auto defs = GobFieldDefs<R>();
  gob::PutStructType(out, 65, typeName, defs);
  for (const auto& r : records) {
    std::string p;
    PutGobRecord(p, r);
    gob::PutMessage(out, 65, p);
  }
  return out;
}

template <class R>
std::vector<R> decodeAll(std::string_view s) {
  auto d = gob::Decoder::FromBytes(s);
  std::vector<R> out;
  for (auto r = d.Next(); r; r = d.Next()) FromGobRecord(r.value(), out.emplace_back());
  return out;
}

Probe full() {
  return Probe{std::numeric_limits<uint64_t>::max(), "né", -2.5, true, -7, std::string("\0\xff", 2), 3};
}

Probe negZero() {
  Probe p;
  p.Score = -0.0;
  return p;
}
Probe withId(uint64_t id) {
  Probe p;
  p.Id = id;
  return p;
}
Probe withCount(uint32_t n) {
  Probe p;
  p.Count = n;
  return p;
}

TEST(RecordTable, BinaryFormRoundTripsThroughTheStreamDecoder) {
  const std::vector<Probe> in{full(), Probe{}, negZero()};
  const auto out = decodeAll<Probe>(stream(in, "Probe"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], Probe{});
  EXPECT_FALSE(std::signbit(out[2].Score)) << "a negative zero is left out like any zero";

  // The definition lists every row in table order, declared-only ones included.
  auto d = gob::Decoder::FromBytes(stream(std::vector<Probe>{full()}, "Probe"));
  auto r = d.Next();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->typeName, "Probe");
  EXPECT_FALSE(r->fields.contains("Extra"));
  EXPECT_EQ(r->fields.size(), 7u);
}

TEST(RecordTable, AnAddedFieldIsReadByBothVersions) {
  ProbeV2 v2;
  static_cast<Probe&>(v2) = full();
  v2.Note = "added";
  // The new writer to the new reader, and to an old one (which passes the field over).
  const auto both = stream(std::vector<ProbeV2>{v2}, "Probe");
  EXPECT_EQ(decodeAll<ProbeV2>(both).at(0).Note, "added");
  EXPECT_EQ(decodeAll<Probe>(both).at(0), full());
  // An old writer to the new reader: the field stays empty.
  const auto v1 = decodeAll<ProbeV2>(stream(std::vector<Probe>{full()}, "Probe")).at(0);
  EXPECT_EQ(static_cast<const Probe&>(v1), full());
  EXPECT_EQ(v1.Note, "");

  nlohmann::ordered_json j;
  ToJson(j, v2);
  EXPECT_EQ(j.at("note"), "added");
  ProbeV2 back;
  FromJson(j, back);
  EXPECT_EQ(back.Note, "added");
  EXPECT_EQ(static_cast<const Probe&>(back), full());
}

TEST(RecordTable, JsonFormFollowsTheTable) {
  nlohmann::ordered_json j;
  ToJson(j, full());
  EXPECT_EQ(j.dump(),
            R"({"id":"18446744073709551615","name":"né","score":-2.5,"flag":true,"delta":-7,"extra":null,)"
            R"("blob":"AP8=","count":3})");
  ToJson(j, Probe{});
  EXPECT_EQ(j.dump(), R"({"id":"0","name":"","score":0.0,"flag":false,"delta":0,"extra":null,"blob":""})")
      << "only the omit-if-empty row is left out";

  Probe back;
  ToJson(j, full());
  FromJson(j, back);
  EXPECT_EQ(back, full());
}

TEST(RecordTable, JsonReadingIsLenient) {
  struct Case {
    const char* json;
    Probe want;
  } const cases[] = {
      {R"({"id":42})", withId(42)},
      {R"({"id":"42"})", withId(42)},
      {R"({"id":null,"name":7,"score":"x"})", Probe{}},
      {R"({"count":5,"unknown":[1]})", withCount(5)},
      {R"([1,2])", Probe{}},
  };
  for (const auto& c : cases) {
    Probe p;
    FromJson(nlohmann::json::parse(c.json), p);
    EXPECT_EQ(p, c.want) << c.json;
  }
}

TEST(RecordTable, StreamingReadRefusesNumbersTheMemberCannotHold) {
  struct Row {
    uint64_t v;
    bool fits;
  } const rows[] = {{255, true}, {256, false}};
  for (const auto& r : rows) {
    std::string b;
    gob::PutUint(b, r.v);
    gob::detail::Cursor c{b};
    MetricAgentData d;
    EXPECT_EQ(ReadGobField(c, 0, d), r.fits) << r.v;
    EXPECT_TRUE(c.ok);
  }
}

TEST(RecordTable, MetricAgentDataMatchesItsReferenceBytes) {
  // What the collector wrote for its first record before the table existed: the definition,
  // then MetricAgentData{1, "collector", "da-zurid-collect 1"}; the second record has no
  // definition before it.
  constexpr std::string_view kDefinition =
      "39ff810301010f4d65747269634167656e744461746101ff8200010301045479706501060001044e616d65010c0001"
      "0556616c7565010c000000";
  constexpr std::string_view kValue =
      "24ff8201010109636f6c6c6563746f72011264612d7a757269642d636f6c6c656374203100";
  MetricAgentDataEncoder enc;
  std::string out;
  enc.Encode({1, "collector", "da-zurid-collect 1"}, out);
  EXPECT_EQ(hex(out), std::string(kDefinition) + std::string(kValue));
  out.clear();
  enc.Encode({1, "collector", "da-zurid-collect 1"}, out);
  EXPECT_EQ(hex(out), kValue);
}

}  // namespace
}  // namespace zurid::util::rec
