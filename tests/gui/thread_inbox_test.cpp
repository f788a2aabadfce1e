// Calls handed to the main thread from other threads: each runs there, in
// the order its thread posted it, and is destroyed there too.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gui/thread_inbox.h"

namespace corvana::gui {
namespace {

using namespace std::chrono_literals;

// Records the thread that destroys it.
struct Witness {
  explicit Witness(std::vector<std::thread::id>& ends) : ends_(ends) {}
  // The push takes no lock, so it relies on every Witness ending on one thread. The id belongs to
  // whichever thread lets go of the last shared_ptr, that is, of the last copy of a posted call.
  ~Witness() { ends_.push_back(std::this_thread::get_id()); }
  std::vector<std::thread::id>& ends_;
};

// Asks done() before looking at the clock, so a condition that already holds succeeds without
// handling any event, and false means that the limit passed first.
bool run_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

TEST(ThreadInbox, CallsFromManyThreadsRunOnTheOwnersThreadInPostingOrder) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  ThreadInbox inbox;
  const auto owner = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);  // owner's thread only
  std::vector<std::thread::id> ends;             // owner's thread only (the check below)
  int off_thread = 0;
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Each call makes its own Witness, and copies of the closure share it. 4 threads times
          // 500 calls therefore leave exactly 2,000 entries in ends, however often a closure is
          // copied on its way.
          inbox.post([&, t, i, witness = std::make_shared<Witness>(ends)] {
            if (std::this_thread::get_id() != owner) ++off_thread;
            seen[t].push_back(i);
          });
        }
      });
  }
  ASSERT_TRUE(run_events_until([&] {
    std::size_t total = 0;
    for (const auto& s : seen) total += s.size();
    return total == std::size_t{kThreads} * kCalls;
  }));
  EXPECT_EQ(off_thread, 0);
  for (const auto& s : seen) {
    std::vector<int> expected(kCalls);
    for (int i = 0; i < kCalls; ++i) expected[i] = i;
    EXPECT_EQ(s, expected);
  }
  ASSERT_EQ(ends.size(), std::size_t{kThreads} * kCalls);
  for (const auto& id : ends) EXPECT_EQ(id, owner);
}

TEST(ThreadInbox, CallsStillWaitingWhenItGoesAreDroppedOnTheOwnersThread) {
  std::vector<std::thread::id> ends;
  bool ran = false;
  {
    ThreadInbox inbox;
    // The temporary thread is joined within the statement, so the post is complete before the
    // inbox leaves its scope. No event is processed in between, which is why the call is still
    // waiting then.
    std::jthread([&] { inbox.post([&ran, witness = std::make_shared<Witness>(ends)] { ran = true; }); }).join();
  }
  EXPECT_FALSE(ran);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], std::this_thread::get_id());
}

TEST(ThreadInbox, ACallThatEndsTheInboxStopsTheRestOfItsBatch) {
  auto inbox = std::make_unique<ThreadInbox>();
  int ran = 0;
  std::jthread([&] {
    inbox->post([&] {
      ++ran;
      inbox.reset();
    });
    inbox->post([&] { ++ran; });
  }).join();
  ASSERT_TRUE(run_events_until([&] { return !inbox; }));
  // Gives the second call a further chance to run. Without this round, a count of 1 could merely
  // mean that the call had not had its turn yet.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace corvana::gui
