// The capture reader's pacing: one wake-up shortly before each of the
// worker's takes, never so late that the line's buffer fills.
#include <gtest/gtest.h>

#include <optional>

#include "device/read_pace.h"

namespace corvana {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPace::Clock;

TEST(ReadPace, WakesShortlyBeforeTheNextTakeWithinTheLineBudget) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::optional<TakeRhythm> consumer;
    Clock::duration since_last_read;  // the read before the one at t0
    std::size_t bytes;                // what the read at t0 brought
    bool filled;
    Clock::duration expected;
  } cases[] = {
      {"no take yet: the short fallback", std::nullopt, 8ms, 44, false, 8ms},
      {"the lead before the next take", TakeRhythm{t0 - 5ms, 100ms}, 100ms, 550, false, 75ms},
      {"past this take's lead: the one after", TakeRhythm{t0 - 95ms, 100ms}, 100ms, 550, false, 85ms},
      {"several takes missed", TakeRhythm{t0 - 1000ms, 100ms}, 100ms, 550, false, 80ms},
      {"this read served the take just ahead: the one after", TakeRhythm{t0 - 79ms, 100ms}, 100ms, 550, false,
       101ms},
      {"a fast line: the byte budget bounds it", TakeRhythm{t0 - 5ms, 100ms}, 10ms, 1100, false, 14ms},
      {"a full buffer: read again at once", TakeRhythm{t0 - 5ms, 100ms}, 100ms, 4096, true, 0ms},
      {"a slow consumer: at most the longest sleep", TakeRhythm{t0 - 5ms, 2000ms}, 100ms, 10, false, 200ms},
  };
  for (const auto& c : cases) {
    ReadPace pace;
    pace.after_read(t0 - c.since_last_read, 0, false);
    pace.after_read(t0, c.bytes, c.filled);
    const auto got = pace.before_wait(t0, c.consumer);
    EXPECT_LE(got, c.expected + 1ms) << c.name;
    EXPECT_GE(got, c.expected - 1ms) << c.name;
  }
}

}  // namespace
}  // namespace corvana
