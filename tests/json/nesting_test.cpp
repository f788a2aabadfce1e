// The nesting bound on outside JSON: measured outside strings, exact for
// valid text, and enforced before any value is built.
#include <gtest/gtest.h>

#include <string>

#include "json/bounded_parse.h"
#include "json/nesting_depth.h"

namespace corvana::json {
namespace {

// `depth` arrays around `core`: [[...core...]].
std::string nested(std::size_t depth, const std::string& core = "1") {
  return std::string(depth, '[') + core + std::string(depth, ']');
}

TEST(NestingDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"123", 0},
      {R"("[[[{{{")", 0},
      {"[]", 1},
      {R"({"a":[{},[[]]]})", 4},
      {R"(["\"[[[", 1])", 1},         // an escaped quote does not end the string
      {R"(["\\", [[2]]])", 3},         // an escaped backslash does not escape the quote
      {R"({"k\"]]]":[[]]})", 3},       // closers inside a member name do not count
      {"]]]]]][[", 2},                 // stray closers never make later openers shallower
      {nested(64), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(nesting_depth(c.text), c.depth);
  }
  // The scan ends just past the limit: the answer for a huge text is limit+1.
  EXPECT_EQ(nesting_depth(nested(100000), 64), 65u);
  EXPECT_EQ(nesting_depth(nested(100000), 100000), 100000u);
}

TEST(BoundedParse, SixtyFourLevelsPassSixtyFiveAreRefused) {
  struct Case {
    std::string text;
    ParseFailure failure;
  };
  const Case cases[] = {
      {nested(64), ParseFailure::None},
      {"{\"a\":" + nested(63) + "}", ParseFailure::None},
      {nested(65), ParseFailure::TooDeep},
      {"{\"a\":" + nested(64) + "}", ParseFailure::TooDeep},
      {nested(10000), ParseFailure::TooDeep},
      {nested(100000), ParseFailure::TooDeep},
      // Unclosed: refused for depth all the same, before the parser sees it.
      {std::string(100000, '['), ParseFailure::TooDeep},
      // Brackets inside a string are text, however many.
      {"[\"" + std::string(100000, '[') + "\"]", ParseFailure::None},
      {"{\"a\":", ParseFailure::Invalid},
      {"", ParseFailure::Invalid},
      {"[1] [2]", ParseFailure::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    const auto parsed = parse_bounded(c.text);
    EXPECT_EQ(parsed.failure, c.failure);
    EXPECT_EQ(parsed.value.has_value(), c.failure == ParseFailure::None);
    EXPECT_EQ(parsed.error.empty(), c.failure == ParseFailure::None);
    if (c.failure == ParseFailure::TooDeep) {
      EXPECT_EQ(parsed.error, "JSON nested deeper than 64 levels");
    }
  }
  // Once parsed, a 64-level value is safe to copy and to write out again.
  const auto deepest = parse_bounded<nlohmann::ordered_json>(nested(64));
  ASSERT_TRUE(deepest);
  const auto copy = *deepest.value;
  EXPECT_EQ(copy.dump(), nested(64));
}

}  // namespace
}  // namespace corvana::json
