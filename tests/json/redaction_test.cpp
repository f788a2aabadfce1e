// The access token never reaches a console line, whatever shape the payload
// has; everything else in it stays readable.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/token_redaction.h"

namespace corvana::json {
namespace {

std::string nested_object(std::size_t depth, const std::string& core) {
  std::string text = core;
  for (std::size_t i = 0; i < depth; ++i) text = "{\"n\":" + text + "}";
  return text;
}

TEST(TokenRedaction, NoShapeCarriesTheTokenToTheConsole) {
  const Payload token_object{{"auth_token", "SECRET"}, {"medical_id", "M-1"}};
  struct Case {
    const char* shape;
    std::optional<Payload> payload;
    std::string expected;
  };
  const Case cases[] = {
      {"no payload", std::nullopt, "None"},
      {"plain text", Payload("hello [world"), R"("hello [world")"},
      {"number", Payload(7), "7"},
      {"top-level member", token_object, R"({"medical_id":"M-1"})"},
      {"token whose value is a structure",
       Payload{{"auth_token", {{"a", {1, 2}}}}, {"k", 1}}, R"({"k":1})"},
      {"deep member", Payload{{"a", {1, {{"b", token_object}}}}},
       R"({"a":[1,{"b":{"medical_id":"M-1"}}]})"},
      {"in an array", Payload::array({token_object, token_object}),
       R"([{"medical_id":"M-1"},{"medical_id":"M-1"}])"},
      {"double-encoded data member", Payload{{"data", token_object.dump()}},
       R"({"data":"{\"medical_id\":\"M-1\"}"})"},
      {"triple-encoded data member", Payload{{"data", Payload(token_object.dump()).dump()}},
       R"({"data":"\"{\\\"medical_id\\\":\\\"M-1\\\"}\""})"},
      {"payload itself a string", Payload(token_object.dump()), R"("{\"medical_id\":\"M-1\"}")"},
      {"encoded text with white space first", Payload{{"data", "  \n" + token_object.dump()}},
       R"({"data":"{\"medical_id\":\"M-1\"}"})"},
      {"escaped member name in encoded text",
       Payload{{"data", R"({"\u0061uth_token":"SECRET","k":2})"}}, R"({"data":"{\"k\":2}"})"},
      {"encoded array of encoded objects",
       Payload{{"data", Payload::array({token_object.dump()}).dump()}},
       R"({"data":"[\"{\\\"medical_id\\\":\\\"M-1\\\"}\"]"})"},
      // Text that cannot be read stays as it came, but for the token's value.
      {"unreadable encoded text", Payload{{"data", R"({"auth_token":"SECRET")"}},
       R"({"data":"{\"auth_token\":\"***\""})"},
      {"unreadable text encoded twice", Payload{{"data", R"("{\"auth_token\" : \"SECRET\", \"k\":1)"}},
       Payload{{"data", R"("{\"auth_token\" : \"***\", \"k\":1)"}}.dump()},
      {"unreadable text with a bare token", Payload{{"data", "[{auth_token: SECRET}, 2"}},
       R"({"data":"[{auth_token: ***}, 2"})"},
      {"unreadable text naming the member only", Payload{{"data", "[draft] auth_token missing"}},
       R"({"data":"[draft] auth_token missing"})"},
      {"payload itself unreadable text", Payload("{\"medical_id\": M-1"), R"("{\"medical_id\": M-1")"},
      // Broken UTF-8 beside an escaped member name (found by the fuzzer):
      // read with replacement characters, as it would be shown.
      {"encoded text with broken UTF-8", Payload{{"data", "[{\"\\u0061uth_token\":\"SECRET\"},\"\xce\"]"}},
       "{\"data\":\"[{},\\\"\xEF\xBF\xBD\\\"]\"}"},
      // A raw control character inside the token's value is the text's
      // only fault besides the broken UTF-8: once masked, it reads, and the
      // member goes (found by the fuzzer).
      {"control character inside the token", Payload{{"data", std::string("{\"id\":\"\xd0-9\",\"auth_token\":\"t\0k\"}", 31)}},
       "{\"data\":\"{\\\"id\\\":\\\"\xEF\xBF\xBD-9\\\"}\"}"},
      {"encoded text nested too deep", Payload{{"data", nested_object(64, token_object.dump())}},
       Payload{{"data", nested_object(64, R"({"auth_token":"***","medical_id":"M-1"})")}}.dump()},
      {"encoded text at the limit", Payload{{"data", nested_object(63, token_object.dump())}},
       Payload{{"data", nested_object(63, R"({"medical_id":"M-1"})")}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::string text = redacted_text(c.payload);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text, c.expected);
  }
}

TEST(TokenRedaction, AValueBeyondTheLimitIsNeverWalked) {
  // Built by hand (no outside text that deep is ever parsed): 100,000
  // levels would overflow the stack of any recursive walk or copy.
  Payload deep = "SECRET";
  for (int i = 0; i < 100000; ++i) deep = Payload::array({std::move(deep)});
  const std::optional<Payload> payload(std::move(deep));
  EXPECT_EQ(redacted_text(payload), "<too deep>");
}

}  // namespace
}  // namespace corvana::json
