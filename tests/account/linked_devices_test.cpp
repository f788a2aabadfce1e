// The linked-device request: its form and the reading of its answer, the
// way the main window shows it.
#include "account/linked_devices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/http_answers.h"

namespace {

using corvana::net::HttpError;
using corvana::net::HttpResult;

using corvana::test::answer;
using corvana::test::arrays;

// The device list and the status text are checked side by side because a broken element does not
// discard what came before it: ids gathered up to that point stay, and the error text is set as
// well.
TEST(LinkedDevices, AnswerTable) {
  const std::string network = "Network Error: Please check your internet connection.";
  const std::string server = "Server Error: Unable to understand the response from the server.";
  const std::string defect =
      "An unexpected error occurred. Please contact support for assistance.";
  struct Case {
    const char* name;
    HttpResult result;
    std::vector<std::string> devices;
    std::optional<std::string> status;
  };
  // Takes the elements as raw JSON text, so a row can put malformed entries into an otherwise good
  // answer.
  const auto list = [](const std::string& elements) {
    return answer(200, R"({"status":1,"pg_device_mapping":[)" + elements + "]}");
  };
  // The first word of an id decides. Only the prefixes ZV and QX, in capitals, are kept: AB9, qx5,
  // QZ3 and a lone A are skipped silently, yet a lone Q or Z is a defect. Reading stops at a
  // defect, so ZV2 after a nameless element is lost. Nesting of 3 + 61 = 64 levels passes; 3 + 62
  // = 65 makes the whole answer unreadable, so even its QX1 is dropped. The status goes first: 201
  // yields no devices despite a good body.
  const Case cases[] = {
      {"empty list", list(""), {}, std::nullopt},
      {"several words", list(R"({"device_id":"QX0014567656729 linked 2021"})"),
       {"QX0014567656729"}, std::nullopt},
      {"leading blanks and tab", list(R"({"device_id":" \t ZV77\tx"})"), {"ZV77"}, std::nullopt},
      {"no-break space splits", list(R"({"device_id":"QX12\u00a0old"})"), {"QX12"},
       std::nullopt},
      {"families, order and duplicates kept",
       list(R"({"device_id":"ZV1"},{"device_id":"AB9"},{"device_id":"qx5"},)"
            R"({"device_id":"QX2"},{"device_id":"ZV1"},{"device_id":"A"},{"device_id":"QZ3"})"),
       {"ZV1", "QX2", "ZV1"}, std::nullopt},
      {"other fields ignored", list(R"({"device_id":"QX3","id":7})"), {"QX3"}, std::nullopt},
      {"one-character Q", list(R"({"device_id":"QX1"},{"device_id":"Q"},{"device_id":"QX2"})"),
       {"QX1"}, defect},
      {"one-character Z", list(R"({"device_id":"Z x"})"), {}, defect},
      {"defect in the middle", list(R"({"device_id":"QX1"},{"name":"x"},{"device_id":"ZV2"})"),
       {"QX1"}, defect},
      {"blank id", list(R"({"device_id":"QX1"},{"device_id":"   "})"), {"QX1"}, defect},
      {"id not text", list(R"({"device_id":12})"), {}, defect},
      {"element not an object", list(R"("QX1")"), {}, defect},
      {"no mapping", answer(200, R"({"status":1})"), {}, defect},
      {"mapping not a list", answer(200, R"({"pg_device_mapping":{}})"), {}, defect},
      {"array answer", answer(200, R"([])"), {}, defect},
      {"not JSON", answer(200, "<html>"), {}, server},
      {"empty body", answer(200, ""), {}, server},
      // The object, the list and the element take three of the 64 levels.
      {"64 levels", list(R"({"device_id":"QX1","x":)" + arrays(61) + "}"), {"QX1"}, std::nullopt},
      {"65 levels", list(R"({"device_id":"QX1","x":)" + arrays(62) + "}"), {}, server},
      {"100,000 levels", answer(200, arrays(100000)), {}, server},
      {"status 201", answer(201, R"({"pg_device_mapping":[{"device_id":"QX1"}]})"), {},
       "HTTP Error: 201"},
      {"status 302", answer(302, ""), {}, "HTTP Error: 302"},
      {"status 403", answer(403, ""), {}, network},
      {"status 599", answer(599, ""), {}, network},
      {"no answer", {HttpError::Timeout, "Operation timed out", 0, {}}, {}, network},
  };
  for (const auto& c : cases) {
    const auto r = corvana::account::evaluate_linked_devices(c.result);
    EXPECT_EQ(r.devices, c.devices) << c.name;
    EXPECT_EQ(r.status_text, c.status) << c.name;
  }
}

TEST(LinkedDevices, FormFieldsInOrder) {
  // The first argument fills both doctor_id and user_id, and the single quotes around NA are part
  // of the value sent.
  const corvana::net::FormFields expected = {
      {"tag", "link_device"}, {"device_id", "'NA'"},   {"unique_id", "'NA'"},
      {"doctor_id", "42"},    {"operation_mode", "1"}, {"user_id", "42"},
      {"auth_token", "tok"}};
  EXPECT_EQ(corvana::account::linked_devices_form("42", "tok"), expected);
}

}  // namespace
