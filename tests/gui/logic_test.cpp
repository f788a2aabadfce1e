// Decisions the windows take without any widget: version comparison, the
// manifest answer, the flags and the theme's colours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/command_line.h"
#include "net/https_client.h"
#include "update/update_check.h"

#include "support/http_answers.h"

namespace {

using corvana::net::HttpError;
using corvana::net::HttpResult;

using corvana::test::answer;
using corvana::test::arrays;

// The first differing character decides. "1.10.0" against "1.1.0" differs at the fourth, where "0"
// sorts after ".", so it is newer; "1.09" has "0" against "1" at the third and is not. "1.1" is a
// mere prefix and sorts before the longer text.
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

// Separates answers that end the start from those that let it go on. Valid JSON without a usable
// version string, or a 404, is reported but counts as up to date; a body that isn't JSON counts as
// a network failure, as a refused connection does.
TEST(ManifestAnswer, OutcomeAndConsoleLine) {
  using corvana::update::UpdateOutcome;
  struct Case {
    const char* name;
    HttpResult result;
    UpdateOutcome outcome;
    std::string line_prefix;  // empty: no line
  };
  const std::string err = "Error checking for updates: ";
  // In the depth cases the outer object is itself one level, so 63 arrays inside it make the
  // permitted 64 and 64 arrays make 65.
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
    // An empty prefix needs its own check, since any text starts with the empty string.
    if (c.line_prefix.empty())
      EXPECT_EQ(r.console_text, "") << c.name;
    else
      EXPECT_TRUE(r.console_text.starts_with(c.line_prefix)) << c.name << ": " << r.console_text;
  }
}

// One call with every flag at once, then refusals: a flag without its value, a password given in
// either spelling, a stray word and an unknown flag.
TEST(CommandLine, FlagsAndRefusals) {
  using corvana::gui::parse_command_line;
  const std::vector<std::string> all = {"--user",    "ann",          "--password-stdin",
                                        "--device",  "QX1",          "--connect",
                                        "--unattended", "--accept-update", "--version"};
  const auto ok = parse_command_line(all);
  // Stops the test here on a refusal, because the lines below dereference the options.
  ASSERT_TRUE(ok.options);
  EXPECT_EQ(ok.options->user, "ann");
  EXPECT_EQ(ok.options->device, "QX1");
  EXPECT_TRUE(ok.options->password_stdin && ok.options->connect && ok.options->unattended &&
              ok.options->accept_update && ok.options->version);

  struct Bad {
    std::vector<std::string> args;
    const char* secret;  // must not appear in the error
  };
  // The stray "hunter2" after a valid --user may be a password typed in the wrong place, so it too
  // must stay out of the error text.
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
    // Searching for a null pointer would be undefined behaviour, so cases without a secret skip
    // the check.
    if (b.secret) {
      EXPECT_EQ(r.error.find(b.secret), std::string::npos) << r.error;
    }
  }
}

}  // namespace

