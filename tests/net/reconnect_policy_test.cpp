// The retry delays after a loss and the emits held meanwhile, with the time
// given by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "net/reconnect_policy.h"

namespace corvana::net {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesUpToTheCapWithinTheJitter) {
  struct Case {
    std::chrono::milliseconds initial, max;
    double jitter;
    std::vector<long long> base;  // the delays without jitter
  };
  const Case cases[] = {
      {500ms, 10000ms, 0.0, {500, 1000, 2000, 4000, 8000, 10000, 10000}},
      {500ms, 10000ms, 0.5, {500, 1000, 2000, 4000, 8000, 10000, 10000}},
      {300ms, 1000ms, 0.25, {300, 600, 1000, 1000}},
      // Rounded down to nothing by the jitter, a delay is still at least 1 ms.
      {1ms, 2ms, 0.9, {1, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.initial.count() << "ms jitter " << c.jitter);
    Backoff b(c.initial, c.max, c.jitter);
    for (int round = 0; round < 2; ++round) {  // reset() starts over
      for (const long long base : c.base) {
        const auto d = b.next().count();
        EXPECT_GE(d, std::max(1LL, static_cast<long long>(static_cast<double>(base) * (1.0 - c.jitter))));
        EXPECT_LE(d, static_cast<long long>(static_cast<double>(base) * (1.0 + c.jitter)));
      }
      b.reset();
    }
  }
}

TEST(EmitHold, KeepsOrderAndDropsWhatIsOverTheLimitOrTooOld) {
  using Clock = EmitHold::Clock;
  const auto t0 = Clock::now();

  // Unsent frames go ahead of the emits held after the loss.
  EmitHold hold(1000ms, 3);
  EXPECT_FALSE(hold.hold("x", false, t0));  // nothing lost yet
  hold.start({"a", "b"}, t0);
  EXPECT_TRUE(hold.hold("c", false, t0 + 10ms));
  hold.accepted(t0 + 20ms);
  ASSERT_TRUE(hold.active());
  EXPECT_EQ(hold.release(), (std::deque<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(hold.active());
  EXPECT_EQ(hold.dropped(), 0u);

  // Over the limit: all held frames go and emits are refused until accepted.
  hold.start({}, t0);
  for (const char* f : {"1", "2", "3"}) EXPECT_TRUE(hold.hold(f, false, t0));
  EXPECT_FALSE(hold.hold("4", false, t0));
  EXPECT_EQ(hold.dropped(), 3u);
  EXPECT_FALSE(hold.hold("5", true, t0));
  hold.accepted(t0 + 1ms);
  EXPECT_FALSE(hold.active());

  // Past the window while still down: refused, and what was held is dropped.
  hold.start({"u"}, t0);
  EXPECT_FALSE(hold.hold("late", false, t0 + 1001ms));
  EXPECT_EQ(hold.dropped(), 4u);

  // Held in the window, but accepted only after it: dropped at acceptance.
  EmitHold slow(1000ms, 10);
  slow.start({"u"}, t0);
  EXPECT_TRUE(slow.hold("v", false, t0 + 900ms));
  slow.accepted(t0 + 1500ms);
  EXPECT_FALSE(slow.active());
  EXPECT_EQ(slow.dropped(), 2u);

  // A later loss during a hold keeps the first loss's time.
  EmitHold twice(1000ms, 10);
  twice.start({"a"}, t0);
  twice.start({"b"}, t0 + 900ms);
  EXPECT_FALSE(twice.hold("c", false, t0 + 1100ms));
  EXPECT_EQ(twice.dropped(), 2u);
}

}  // namespace
}  // namespace corvana::net
