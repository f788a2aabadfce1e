// The login request: its form and the reading of its answer into what the
// login window shows and prints, without any window.
#include "account/login_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/http_answers.h"

namespace {

using corvana::account::evaluate_login_answer;
using corvana::account::LoginOutcome;
using corvana::net::HttpError;
using corvana::net::HttpResult;
using corvana::test::answer;
using corvana::test::arrays;
using Kind = LoginOutcome::Kind;

constexpr const char* kNetwork = "Network Error: Please check your internet connection.";
constexpr const char* kServer = "Server Error: Unable to understand the response from the server.";
constexpr const char* kUnexpected = "An unexpected error occurred.";
constexpr const char* kRefused = "Invalid Username or Password";

TEST(LoginAnswer, EveryFailureHasItsStatusTextAndOneConsoleLine) {
  struct Case {
    const char* name;
    HttpResult result;
    Kind kind;
    const char* status_text;
    const char* console;  // the start of the console line; empty: no line
  };
  const Case cases[] = {
      {"no answer", {HttpError::Connect, "Failed to connect to 127.0.0.1 port 1", 0, {}}, Kind::NetworkFailure,
       kNetwork, "Network Error: Failed to connect to 127.0.0.1 port 1"},
      {"time limit", {HttpError::Timeout, "Operation timed out", 0, {}}, Kind::NetworkFailure, kNetwork,
       "Network Error: Operation timed out"},
      // A failing status is a network failure whatever its body says.
      {"401 with an acceptance", answer(401, R"({"status":1,"user_id":1,"auth_token":"t","fullname":"A"})"),
       Kind::NetworkFailure, kNetwork, "Network Error: the server answered with status 401"},
      {"400", answer(400, ""), Kind::NetworkFailure, kNetwork, "Network Error: the server answered with status 400"},
      {"500", answer(500, "oops"), Kind::NetworkFailure, kNetwork,
       "Network Error: the server answered with status 500"},
      {"599", answer(599, ""), Kind::NetworkFailure, kNetwork, "Network Error: the server answered with status 599"},
      {"HTML page", answer(200, "<html>maintenance</html>"), Kind::NotJson, kServer, "JSON Parsing Error: "},
      {"empty body", answer(200, ""), Kind::NotJson, kServer, "JSON Parsing Error: "},
      {"nested 65 levels", answer(200, R"({"status":1,"x":)" + arrays(64) + "}"), Kind::NotJson, kServer,
       "JSON Parsing Error: JSON nested deeper than 64 levels"},
      {"nested 100,000 levels", answer(200, arrays(100000)), Kind::NotJson, kServer,
       "JSON Parsing Error: JSON nested deeper than 64 levels"},
      {"status 0", answer(200, R"({"status":0,"message":"no"})"), Kind::Refused, kRefused, ""},
      {"status text 1", answer(200, R"({"status":"1","user_id":1,"auth_token":"t","fullname":"A"})"), Kind::Refused,
       kRefused, ""},
      {"status 2", answer(200, R"({"status":2})"), Kind::Refused, kRefused, ""},
      {"status false", answer(200, R"({"status":false})"), Kind::Refused, kRefused, ""},
      {"status null", answer(200, R"({"status":null})"), Kind::Refused, kRefused, ""},
      {"201 with a refusal", answer(201, R"({"status":0})"), Kind::Refused, kRefused, ""},
      {"array", answer(200, R"([{"status":1}])"), Kind::Unexpected, kUnexpected,
       "Error: the answer is a array, not an object"},
      {"no status", answer(200, R"({"user_id":1})"), Kind::Unexpected, kUnexpected,
       R"(Error: the answer has no "status")"},
      {"accepted without fullname", answer(200, R"({"status":1,"user_id":7,"auth_token":"t"})"), Kind::Unexpected,
       kUnexpected, R"(Error: the accepted answer has no text "fullname")"},
      {"accepted with a number as fullname", answer(200, R"({"status":1,"user_id":7,"auth_token":"t","fullname":5})"),
       Kind::Unexpected, kUnexpected, R"(Error: the accepted answer has no text "fullname")"},
      {"accepted without token", answer(200, R"({"status":1,"user_id":7,"fullname":"A"})"), Kind::Unexpected,
       kUnexpected, R"(Error: the accepted answer has no "auth_token")"},
      {"accepted without user id", answer(200, R"({"status":1,"auth_token":"t","fullname":"A"})"), Kind::Unexpected,
       kUnexpected, R"(Error: the accepted answer has no "user_id")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginOutcome outcome = evaluate_login_answer(c.result);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.status_text, c.status_text);
    EXPECT_FALSE(outcome.grant);
    if (*c.console) {
      EXPECT_TRUE(outcome.console_text.starts_with(c.console)) << outcome.console_text;
    } else {
      EXPECT_EQ(outcome.console_text, "");
    }
    EXPECT_EQ(outcome.console_text.find('\n'), std::string::npos) << "one console line: " << outcome.console_text;
  }
}

TEST(LoginAnswer, AnAcceptanceGrantsTheIdTheTokenAndTheGreeting) {
  struct Case {
    const char* name;
    std::string body;
    nlohmann::json user_id;  // kept as received
    const char* user_id_text;
    const char* token;
  };
  const Case cases[] = {
      {"status 1, numeric id, other fields", R"({"status":1,"user_id":42,"auth_token":"tok-1","fullname":"Dr Ann Lee","x":[]})",
       42, "42", "tok-1"},
      {"status 1.0, text id", R"({"status":1.0,"user_id":"u-9","auth_token":"tok-1","fullname":"Dr Ann Lee"})", "u-9",
       "u-9", "tok-1"},
      {"status true", R"({"status":true,"user_id":42,"auth_token":"tok-1","fullname":"Dr Ann Lee"})", 42, "42",
       "tok-1"},
      {"a number as token", R"({"status":1,"user_id":42,"auth_token":9001,"fullname":"Dr Ann Lee"})", 42, "42",
       "9001"},
      // The object and 63 arrays: the deepest answer the parser takes.
      {"nested 64 levels",
       R"({"status":1,"user_id":42,"auth_token":"tok-1","fullname":"Dr Ann Lee","x":)" + arrays(63) + "}", 42, "42",
       "tok-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginOutcome outcome = evaluate_login_answer(answer(200, c.body));
    EXPECT_EQ(outcome.kind, Kind::Accepted);
    EXPECT_EQ(outcome.status_text, "");
    EXPECT_EQ(outcome.console_text, "");
    ASSERT_TRUE(outcome.grant);
    EXPECT_EQ(outcome.grant->user_id, c.user_id);
    EXPECT_EQ(outcome.grant->user_id_text(), c.user_id_text);
    EXPECT_EQ(outcome.grant->auth_token, c.token);
    EXPECT_EQ(outcome.grant->fullname, "Dr Ann Lee");
    EXPECT_EQ(outcome.grant->greeting(), "Welcome Dr Ann Lee");
  }
}

// The entries go as typed: blanks kept, nothing encoded yet.
TEST(LoginAnswer, FormFieldsInOrder) {
  const corvana::net::FormFields expected = {{"tag", "login_flutter"},
                                             {"user_name", "  Ann Lee "},
                                             {"password", "S3cr&t=pa ss+%"},
                                             {"user_id", ""},
                                             {"auth_token", ""}};
  EXPECT_EQ(corvana::account::login_form("  Ann Lee ", "S3cr&t=pa ss+%"), expected);
}

}  // namespace
