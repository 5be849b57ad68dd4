/*
 * Writes gob streams with the encoder's own functions and reads them back through the decoder, so
 * both sides are held to the same wire form. One well-formed stream serves two tests: it is read
 * whole, then cut at every shorter length. The last test adds hand-written messages to valid
 * definitions and pins the exact error text of the first read.
 */
#include "util/gob_decoder.h"

#include <gtest/gtest.h>

#include "util/gob_encoder.h"

namespace zurid::util::gob {
namespace {

// A stream as a peer writes it: the record's definition, then two values.
std::string recordStream() {
  std::string out;
  const FieldDef fields[] = {
      {"Type", kUintId}, {"Name", kStringId}, {"Value", kStringId}, {"Score", kFloatId}, {"Delta", kIntId}};
  PutStructType(out, 65, "MetricAgentData", fields);
  // The second tuple makes every condition below false, so that record holds nothing but its end
  // mark.
  for (auto [type, name, value] : {std::tuple{1, "version", "15.4"}, std::tuple{0, "", ""}}) {
    std::string p;
    RecordWriter w(p);
    // The calls pass no field number, so they must follow the order of the definition, and a zero
    // field still needs its call with false to keep later numbers right.
    w.field(type != 0, [&](std::string& b) { PutUint(b, type); });
    w.field(*name != 0, [&](std::string& b) { PutString(b, name); });
    w.field(*value != 0, [&](std::string& b) { PutString(b, value); });
    w.field(type != 0, [&](std::string& b) { PutFloat(b, 2.5); });
    w.field(type != 0, [&](std::string& b) { PutInt(b, -3); });
    w.end();
    PutMessage(out, 65, p);
  }
  return out;
}

TEST(GobDecoder, ReadsRecordsByFieldName) {
  auto d = Decoder::FromBytes(recordStream());
  auto r = d.Next();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->typeName, "MetricAgentData");
  EXPECT_EQ(r->Uint("Type"), 1u);
  EXPECT_EQ(r->String("Name"), "version");
  EXPECT_EQ(r->String("Value"), "15.4");
  // Asking for the exact alternative also pins the stored type: a float is held as double and a
  // signed integer as int64_t.
  EXPECT_EQ(std::get<double>(r->fields.at("Score")), 2.5);
  EXPECT_EQ(std::get<int64_t>(r->fields.at("Delta")), -3);
  auto empty = d.Next();  // every field at its zero value
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->fields.empty());
  EXPECT_EQ(empty->Uint("Type"), 0u);
  auto end = d.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().msg, "EOF");
}

TEST(GobDecoder, EveryCutOfTheStreamIsAnErrorNotACrash) {
  const std::string s = recordStream();
  for (std::size_t n = 1; n < s.size(); ++n) {
    auto d = Decoder::FromBytes(s.substr(0, n));
    int records = 0;
    util::Result<Record> r;
    while ((r = d.Next())) ++records;
    // Even the longest cut lacks the last byte of the second value, so at most one record can come
    // out whole.
    EXPECT_LE(records, 1) << n;
    EXPECT_FALSE(r.error().msg.empty()) << n;
  }
}

TEST(GobDecoder, RefusesWhatItCannotRead) {
  auto defs = [] {
    std::string out;
    const FieldDef fields[] = {{"Type", kUintId}, {"Nested", 66}};
    PutStructType(out, 65, "R", fields);
    // Field Nested refers to type 66 before it is defined here. These definitions are accepted as
    // they stand, since the cases using them fail later, on their values.
    PutSliceType(out, 66, kStringId, "[]string");
    return out;
  }();
  std::string textDefs;
  const FieldDef textFields[] = {{"Name", kStringId}};
  PutStructType(textDefs, 65, "T", textFields);
  // In the streams below a signed type id is doubled, so 65 appears as 130 (ff 82) and 66 as 132
  // (ff 84). Field numbers are increments from -1: an increment of 5 means field 4, while R has
  // fields 0 and 1.
  struct Case {
    std::string name, stream, err;
  } const cases[] = {
      {"value of an undefined type", std::string("\x03\xff\x84\x00", 4), "gob: value of an unknown type"},
      {"a list at the top", defs + std::string("\x04\xff\x84\x00\x00", 5), "gob: value is not a record"},
      {"field of a kind it cannot read", defs + std::string("\x05\xff\x82\x02\x00\x00", 6),
       "gob: field Nested of R is not of a basic kind"},
      {"field number past the last field", defs + std::string("\x04\xff\x82\x05\x00", 5),
       "gob: field number out of range"},
      {"message larger than the bound", std::string("\xfc\x7f\xff\xff\xff\xff", 6),
       "gob: invalid message length"},
      {"zero-length message", std::string("\x00", 1), "gob: invalid message length"},
      {"redefined type", defs + defs, "gob: type redefined"},
      {"built-in type redefined", std::string("\x03\x0b\x04\x00", 4), "gob: redefinition of a built-in type"},
      {"string longer than the message", textDefs + std::string("\x05\xff\x82\x01\x7f\x00", 6),
       "gob: truncated record"},
  };
  for (const auto& c : cases) {
    auto d = Decoder::FromBytes(c.stream);
    auto r = d.Next();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, c.err) << c.name;
  }
}

}  // namespace
}  // namespace zurid::util::gob
