// The session mailbox's bound on server events: sheddable commands are
// refused past the count or the byte bound, the others always queue, and
// running a command frees its share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/session_mailbox.h"

namespace corvana::session {
namespace {

using Posted = SessionMailbox::Posted;

// Each row of a table replays its steps on a new mailbox, comparing every post's answer with the
// expected one and noting the names that were queued. The mailbox is then closed and drained, and
// the commands that ran must match that list in order. A second test follows one command's share
// through taking and closing.
TEST(SessionMailbox, ShedsServerEventsPastEitherBoundAndNothingElse) {
  struct Step {
    const char* what;
    bool sheddable;
    std::size_t bytes;
    // In the byte case 6 is queued, 5 is refused since 11 exceeds 10, and 4 then fits at exactly
    // 10, so a refused command uses up no share. At 10 a command of zero bytes still queues.
    Posted expected;
  };
  struct Case {
    const char* name;
    MailboxBounds bounds;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"count bound",
       {2, 1000},
       {{"a", true, 1, Posted::Queued},
        {"b", true, 1, Posted::Queued},
        {"c", true, 1, Posted::Full},
        {"stop", false, 0, Posted::Queued}}},
      {"byte bound",
       {100, 10},
       {{"a", true, 6, Posted::Queued},
        {"b", true, 5, Posted::Full},
        {"c", true, 4, Posted::Queued},
        {"d", true, 0, Posted::Queued},
        {"e", true, 1, Posted::Full}}},
      {"one over the byte bound alone",
       {100, 10},
       {{"huge", true, 11, Posted::Full}, {"small", true, 10, Posted::Queued}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMailbox box(c.bounds);
    std::vector<std::string> ran;
    std::vector<std::string> queued;
    for (const Step& step : c.steps) {
      auto command = [&ran, what = std::string(step.what)] { ran.push_back(what); };
      // The plain post answers only true or false, so false is mapped to Closed to compare with
      // the same column.
      Posted got = step.sheddable ? box.post_sheddable(command, step.bytes)
                                  : (box.post(command) ? Posted::Queued : Posted::Closed);
      EXPECT_EQ(got, step.expected) << step.what;
      if (got == Posted::Queued) queued.push_back(step.what);
    }
    // Closing first lets the loop end: a closed mailbox hands out what it holds, then an empty
    // optional.
    box.close();
    while (auto command = box.take()) (*command)();
    EXPECT_EQ(ran, queued);  // in posting order, the refused ones never
  }
}

TEST(SessionMailbox, RunningACommandFreesItsShare) {
  SessionMailbox box({1, 10});
  ASSERT_EQ(box.post_sheddable([] {}, 10), Posted::Queued);
  EXPECT_EQ(box.post_sheddable([] {}, 1), Posted::Full);
  // The command is taken and destroyed without being called, yet the next post of 10 bytes must
  // fit again.
  ASSERT_TRUE(box.take().has_value());
  EXPECT_EQ(box.post_sheddable([] {}, 10), Posted::Queued);
  box.close();
  // One command of 10 bytes fills both bounds again here, so the answer shows that Closed comes
  // before Full.
  EXPECT_EQ(box.post_sheddable([] {}, 1), Posted::Closed);
  EXPECT_FALSE(box.post([] {}));
  EXPECT_TRUE(box.take().has_value());  // what was queued still runs
  EXPECT_FALSE(box.take().has_value());
}

}  // namespace
}  // namespace corvana::session
