// Decisions the windows take without any widget: version comparison, the
// answers of the linked-device request, the manifest answer, and the flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/command_line.h"
#include "account/linked_devices.h"
#include "account/login_answer.h"
#include "update/update_check.h"

namespace {

using corvana::net::HttpError;
using corvana::net::HttpResult;

HttpResult answer(long status, std::string body) {
  return {HttpError::None, {}, status, std::move(body)};
}

// `depth` arrays around nothing: [[...]].
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(VersionComparison, TextOrderNotNumericOrder) {
  struct Case {
    const char* manifest;
    bool newer;
  };
  const Case cases[] = {
      {"1.1.1", true},  {"1.2", true},    {"1.10.0", true}, {"1.1.0.1", true},
      {"10.0.0", true}, {"1.1.0", false}, {"1.1", false},   {"1.0.9", false},
      {"1.09", false},  {"01.2.0", false}, {"", false},
      // Bytes above 0x7F are code points above U+007F, not negative chars.
      {"1.1.\xC3\xA9", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(corvana::update::is_newer_version(c.manifest, "1.1.0"), c.newer) << c.manifest;
}

TEST(ManifestAnswer, OutcomeAndConsoleLine) {
  using corvana::update::UpdateOutcome;
  struct Case {
    const char* name;
    HttpResult result;
    UpdateOutcome outcome;
    std::string line_prefix;  // empty: no line
  };
  const std::string err = "Error checking for updates: ";
  const Case cases[] = {
      {"equal", answer(200, R"({"version":"1.1.0"})"), UpdateOutcome::UpToDate, ""},
      {"newer", answer(200, R"({"version":"1.10.0","url":"x"})"), UpdateOutcome::Newer, ""},
      {"number", answer(200, R"({"version":1.2})"), UpdateOutcome::UpToDate, err},
      {"missing", answer(200, R"({"url":"x"})"), UpdateOutcome::UpToDate, err},
      {"array", answer(200, R"(["1.2"])"), UpdateOutcome::UpToDate, err},
      {"404", answer(404, "not here"), UpdateOutcome::UpToDate,
       err + "Server returned status code 404"},
      {"html", answer(200, "<html>portal</html>"), UpdateOutcome::NetworkFailure,
       err + "Network error - "},
      {"refused", {HttpError::Connect, "Connection refused", 0, {}},
       UpdateOutcome::NetworkFailure, err + "Network error - Connection refused"},
      // Nested deeper than 64 levels: refused like any answer that is not JSON.
      {"64 levels", answer(200, R"({"version":"1.2","x":)" + arrays(63) + "}"), UpdateOutcome::Newer, ""},
      {"65 levels", answer(200, R"({"version":"1.2","x":)" + arrays(64) + "}"),
       UpdateOutcome::NetworkFailure, err + "Network error - JSON nested deeper than 64 levels"},
      {"100,000 levels", answer(200, arrays(100000)), UpdateOutcome::NetworkFailure,
       err + "Network error - JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    const auto r = corvana::update::evaluate_manifest_answer(
        c.result.network_failure(), c.result.error_text, c.result.status, c.result.body, "1.1.0");
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    if (c.line_prefix.empty())
      EXPECT_EQ(r.console_text, "") << c.name;
    else
      EXPECT_TRUE(r.console_text.starts_with(c.line_prefix)) << c.name << ": " << r.console_text;
  }
}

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
  const auto list = [](const std::string& elements) {
    return answer(200, R"({"status":1,"pg_device_mapping":[)" + elements + "]}");
  };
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
  const corvana::net::FormFields expected = {
      {"tag", "link_device"}, {"device_id", "'NA'"},   {"unique_id", "'NA'"},
      {"doctor_id", "42"},    {"operation_mode", "1"}, {"user_id", "42"},
      {"auth_token", "tok"}};
  EXPECT_EQ(corvana::account::linked_devices_form("42", "tok"), expected);
}

TEST(CommandLine, FlagsAndRefusals) {
  using corvana::gui::parse_command_line;
  const std::vector<std::string> all = {"--user",    "ann",          "--password-stdin",
                                        "--device",  "QX1",          "--connect",
                                        "--unattended", "--accept-update", "--version"};
  const auto ok = parse_command_line(all);
  ASSERT_TRUE(ok.options);
  EXPECT_EQ(ok.options->user, "ann");
  EXPECT_EQ(ok.options->device, "QX1");
  EXPECT_TRUE(ok.options->password_stdin && ok.options->connect && ok.options->unattended &&
              ok.options->accept_update && ok.options->version);

  struct Bad {
    std::vector<std::string> args;
    const char* secret;  // must not appear in the error
  };
  const Bad bad[] = {
      {{"--user"}, nullptr},
      {{"--device"}, nullptr},
      {{"--password", "hunter2"}, "hunter2"},
      {{"--password=hunter2"}, "hunter2"},
      {{"--user", "ann", "hunter2"}, "hunter2"},
      {{"--bogus"}, nullptr},
  };
  for (const auto& b : bad) {
    const auto r = parse_command_line(b.args);
    EXPECT_FALSE(r.options) << b.args.front();
    EXPECT_FALSE(r.error.empty());
    if (b.secret) {
      EXPECT_EQ(r.error.find(b.secret), std::string::npos) << r.error;
    }
  }
}

}  // namespace

