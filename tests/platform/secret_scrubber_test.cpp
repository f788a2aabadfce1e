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

// A secret is masked where it stands alone; a short one never inside a
// longer run of letters and digits, a long one (16 characters or more)
// anywhere. The lines are ones the linker prints.
TEST_F(SecretScrubber, MasksSecretsNotTheWordsAroundThem) {
  constexpr const char* kLong = "k9Xq2mWv7LpR4tZs8NbY";  // 20 characters
  struct Case {
    const char* secret;
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      // A short password.
      {"on", "Connecting to websocket server at https://socket.corvana.invalid:443",
       "Connecting to websocket server at https://socket.corvana.invalid:443"},
      {"on", "Marked server connected as True", "Marked server connected as True"},
      {"on", "Device connected on COM3", "Device connected *** COM3"},
      {"on", R"(Received Start Nadi Capture Event:{"medical_id":"on","doctor_id":42})",
       R"(Received Start Nadi Capture Event:{"medical_id":"***","doctor_id":42})"},
      {"on", "user_name=ann&password=on&user_id=", "user_name=ann&password=***&user_id="},
      {"on", "onon on-on", "onon ***-***"},
      {"on", "GET https://ann:pw@h.invalid/x failed", "GET https://***@h.invalid/x failed"},
      // A number.
      {"42", "Userid 42", "Userid ***"},
      {"42", "Userid 420", "Userid 420"},
      {"42", "Trying COM42", "Trying COM42"},
      {"42", "Capturing for record M-1042: 42.5 %", "Capturing for record M-1042: ***.5 %"},
      {"42", "progress is : 142", "progress is : 142"},
      // A common word.
      {"capture", "Received Start Nadi Capture Event:None", "Received Start Nadi Capture Event:None"},
      {"capture", "Data saved to nadiData.txt", "Data saved to nadiData.txt"},
      {"capture", "after report response", "after report response"},
      {"capture", "Capturing for record M-1: 42 %", "Capturing for record M-1: 42 %"},
      {"capture", "recaptured", "recaptured"},
      {"capture", "The capture could not be saved for a later upload: disk full",
       "The *** could not be saved for a later upload: disk full"},
      // Only letters and digits join a word: an underscore does not.
      {"capture", R"(start_capture ignored: no "data" object)", R"(start_*** ignored: no "data" object)"},
      // A long token, masked even inside other text.
      {kLong, "Received Start Nadi Capture Event:{\"data\":\"xk9Xq2mWv7LpR4tZs8NbYx\"}",
       "Received Start Nadi Capture Event:{\"data\":\"x***x\"}"},
      {kLong, "Connecting to websocket server at https://h.invalid/?t=k9Xq2mWv7LpR4tZs8NbY",
       "Connecting to websocket server at https://h.invalid/?t=***"},
      {kLong, "Userid 42", "Userid 42"},
      // Sixteen characters is long; fifteen is not, counted in characters.
      {"abcdefghij12345", "xabcdefghij12345x", "xabcdefghij12345x"},
      {"abcdefghij123456", "xabcdefghij123456x", "x***x"},
      {"p\xC3\xA4sswordxxxx123", "xp\xC3\xA4sswordxxxx123x", "xp\xC3\xA4sswordxxxx123x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + " in " + c.line);
    forget_secrets_for_tests();
    remember_secret(c.secret);
    EXPECT_EQ(scrub_secrets(c.line), c.expected);
  }
}

}  // namespace
}  // namespace corvana
