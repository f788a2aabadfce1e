// The capture reader's pacing: one wake-up per burst when bytes come slowly,
// one per pace when they trickle in faster.
#include <gtest/gtest.h>

#include <vector>

#include "device/read_pace.h"

namespace corvana {
namespace {

using namespace std::chrono_literals;

TEST(ReadPace, SleepsOnlyWhileBytesComeFasterThanThePace) {
  struct Step {
    std::chrono::microseconds waited;  // how long the wait took
    bool filled;                       // the read filled the buffer
    std::chrono::milliseconds next_sleep;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"bursts slower than the pace: never a sleep",
       {{16ms, false, 0ms}, {16ms, false, 0ms}, {12ms, false, 0ms}}},
      {"frame by frame: pace after the first quick wait, and keep it",
       {{4ms, false, 10ms}, {0ms, false, 10ms}, {100us, false, 10ms}}},
      {"pacing, a wait that still blocks: the bytes slowed down",
       {{2ms, false, 10ms}, {6ms, false, 0ms}, {16ms, false, 0ms}}},
      {"a full buffer: read again at once, then pace again",
       {{1ms, false, 10ms}, {0ms, true, 0ms}, {0ms, false, 10ms}}},
      {"a read timeout with nothing: no pacing",
       {{1000ms, false, 0ms}}},
  };
  for (const auto& c : cases) {
    ReadPace pace(10ms);
    EXPECT_EQ(pace.before_wait(), 0ms) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      pace.after_read(c.steps[i].waited, c.steps[i].filled);
      EXPECT_EQ(pace.before_wait(), c.steps[i].next_sleep) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace corvana
