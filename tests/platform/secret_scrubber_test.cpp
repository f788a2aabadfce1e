// What the console and the support log mask: every remembered secret, in the
// forms it takes inside JSON text and form bodies, and any URL's user
// information.
#include "platform/secret_scrubber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvana {
namespace {

class SecretScrubber : public ::testing::Test {
 protected:
  void TearDown() override { forget_secrets_for_tests(); }
};

TEST_F(SecretScrubber, MasksEveryFormOfAKnownSecret) {
  remember_secret("Pw \"q\"&x");
  remember_secret("tok-123");
  remember_secret("tok-123456");  // contains the shorter one: masked whole
  remember_secret("");            // ignored: it would match everywhere
  struct Case {
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"password Pw \"q\"&x here", "password *** here"},
      {R"({"password":"Pw \"q\"&x"})", R"({"password":"***"})"},
      {"user_name=ann&password=Pw+%22q%22%26x&user_id=", "user_name=ann&password=***&user_id="},
      {"password=Pw%20%22q%22%26x", "password=***"},
      {"tok-123 and tok-123456 and tok-123", "*** and *** and ***"},
      {"no secret in this line", "no secret in this line"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_secrets(c.line), c.expected) << c.line;
}

TEST_F(SecretScrubber, MasksUrlUserInformation) {
  struct Case {
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"GET https://ann:pw@h.invalid/x failed", "GET https://***@h.invalid/x failed"},
      {"wss://ann@h:443", "wss://***@h:443"},
      {"a https://h/p?u=a@b b", "a https://h/p?u=a@b b"},  // '@' after the authority
      {"\"http://u:p@a\" and \"http://v:q@b\"", "\"http://***@a\" and \"http://***@b\""},
      {"mail ann@host.invalid", "mail ann@host.invalid"},
      {"https://", "https://"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_secrets(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace corvana
