// The start_capture payload as the web page sends it, read by the session's
// one reader (also the one the fuzz target runs).

#include "session/start_capture_payload.h"

#include <gtest/gtest.h>

#include <string>

namespace corvana::session {
namespace {

using Json = nlohmann::ordered_json;

// A table feeds the reader whole, incomplete and malformed payloads, and checks how many members
// it read and the exact text of its complaint. A second test checks that the values keep their
// JSON types. The record travels as JSON text inside the "data" member, so a payload can fail at
// the outer object, at the text or at a member of the record.
std::string deep_object(int levels) {
  std::string text;
  // Two levels give {"a":{"a":1}}; the table asks for 70 to pass the limit of 64.
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

TEST(StartCapturePayload, ReadsTheRecordOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::optional<Json> payload;
    // Members found before the first missing one: with only medical_id and doctor_id this is 2,
    // and patient_id is the one named. A payload that fails before its members are reached gives
    // 0.
    int read;
    const char* bad;  // nullptr: a whole record
  };
  const std::string whole =
      R"({"medical_id":"M-1","doctor_id":42,"patient_id":"P","clinic_id":"C","auth_token":"tok"})";
  const Case cases[] = {
      {"whole record", Json{{"data", whole}}, 5, nullptr},
      {"extra members", Json{{"data", R"({"x":1,"medical_id":1,"doctor_id":2,"patient_id":3,"clinic_id":4,"auth_token":"t"})"}}, 5, nullptr},
      {"no payload", std::nullopt, 0, "no member \"data\""},
      {"not an object", Json("text"), 0, "no member \"data\""},
      {"no data", Json{{"medical_id", "M"}}, 0, "no member \"data\""},
      {"data an object", Json{{"data", Json{{"medical_id", "M"}}}}, 0, "\"data\" is not a text"},
      {"data not JSON", Json{{"data", "{oops"}}, 0, "\"data\" is not a JSON object"},
      {"data an array", Json{{"data", "[1,2]"}}, 0, "\"data\" is not a JSON object"},
      {"data too deep", Json{{"data", deep_object(70)}}, 0, "\"data\" is JSON nested deeper than 64 levels"},
      {"first two only", Json{{"data", R"({"medical_id":"M","doctor_id":"D"})"}}, 2, "missing member \"patient_id\""},
      {"no token", Json{{"data", R"({"medical_id":"M","doctor_id":"D","patient_id":"P","clinic_id":"C"})"}}, 4,
       "missing member \"auth_token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartCaptureRecord record = read_start_capture(c.payload);
    EXPECT_EQ(record.read, c.read);
    if (c.bad) {
      // Stops the test here, since the next line dereferences the optional.
      ASSERT_TRUE(record.bad.has_value());
      EXPECT_EQ(*record.bad, c.bad);
    } else {
      // The streamed text is evaluated only when the expectation fails, so an empty optional is
      // not dereferenced.
      EXPECT_FALSE(record.bad.has_value()) << *record.bad;
    }
  }
}

TEST(StartCapturePayload, KeepsEachIdentifierAsItCame) {
  const StartCaptureRecord record = read_start_capture(Json{
      {"data", R"({"medical_id":"M-1","doctor_id":42,"patient_id":null,"clinic_id":{"n":1},"auth_token":"tok"})"}});
  ASSERT_FALSE(record.bad);
  EXPECT_EQ(*record.ids.medical_id, "M-1");
  EXPECT_EQ(*record.ids.doctor_id, 42);
  // A null counts as present: the record is whole, and the identifier holds a JSON null rather
  // than being absent.
  EXPECT_TRUE(record.ids.patient_id->is_null());
  EXPECT_EQ(record.ids.clinic_id->dump(), R"({"n":1})");
  EXPECT_EQ(*record.ids.auth_token, "tok");
}

}  // namespace
}  // namespace corvana::session
