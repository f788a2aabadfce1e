#include "json/utf8_text.h"

#include <gtest/gtest.h>

namespace corvana::json {
namespace {

TEST(Utf8, DecodingDropsEveryInvalidByte) {
  struct Case {
    std::string bytes;
    std::u32string text;
  };
  const Case cases[] = {
      {"110", U"110"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
      {"\x80" "1\xBF", U"1"},                 // stray continuation bytes
      {"\xC0\xAF" "1", U"1"},                 // overlong
      {"\xE0\x80\xAF" "1", U"1"},             // overlong three-byte form
      {"\xED\xA0\x80" "1", U"1"},             // surrogate
      {"\xF4\x90\x80\x80" "1", U"1"},         // above U+10FFFF
      {"\xE2\x82" "1", U"1"},                 // cut short: resumes at the byte that broke it
      {"1\xF0\x9F\x98", U"1"},                // cut short at the end
      {"\xFF\xFE" "0", U"0"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_dropping_invalid(c.bytes), c.text);
}

TEST(Utf8, ReplacementKeepsValidTextAndMarksBrokenParts) {
  EXPECT_EQ(utf8_with_replacement(R"({"status":"ok","msg":"caf\u00e9"})"), R"({"status":"ok","msg":"caf\u00e9"})");
  EXPECT_EQ(utf8_with_replacement("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8_with_replacement("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvana::json
