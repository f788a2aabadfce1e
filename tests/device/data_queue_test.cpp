// The queue between the reader thread and the capture worker.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "device/data_queue.h"

namespace corvana {
namespace {

// The number identifies the sample in the order checks; the three channel values are the same in
// each one.
PulseSample sample(std::int32_t n) { return PulseSample{n, 1, 2, 3}; }

TEST(DataQueue, TakesInOrderUpToTheLimitWithoutWaiting) {
  DataQueue queue;
  std::vector<PulseSample> out;
  EXPECT_EQ(queue.take_up_to(10, out), 0u);
  for (int i = 0; i < 5; ++i) queue.put(sample(i));
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue.take_up_to(3, out), 3u);
  // Asking for more than is queued returns what is there, 2 of 10, and appends it to out after the
  // 3 taken earlier.
  EXPECT_EQ(queue.take_up_to(10, out), 2u);
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].sample, i);
  EXPECT_TRUE(queue.empty());
}

TEST(DataQueue, PutAllKeepsOrderAndTakesMarkTheConsumersRhythm) {
  DataQueue queue;
  const std::vector<PulseSample> batch{sample(1), sample(2), sample(3)};
  queue.put_all(batch);
  queue.put_all({});
  EXPECT_FALSE(queue.consumer_rhythm());
  std::vector<PulseSample> out;
  EXPECT_EQ(queue.take_up_to(2, out), 2u);
  EXPECT_FALSE(queue.consumer_rhythm());  // one take shows no interval yet
  // One sample is still queued, but a take limited to 0 removes nothing. If it counted as a second
  // take, a rhythm would already be reported.
  EXPECT_EQ(queue.take_up_to(0, out), 0u);  // takes of nothing do not count
  EXPECT_FALSE(queue.consumer_rhythm());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(queue.take_up_to(5, out), 1u);
  const auto rhythm = queue.consumer_rhythm();
  ASSERT_TRUE(rhythm);
  // sleep_for waits at least the time asked, so the gap between the two takes that count cannot be
  // shorter than 20 ms.
  EXPECT_GE(rhythm->interval, std::chrono::milliseconds(20));
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i].sample, i + 1);
}

TEST(DataQueue, DiscardAllEmptiesTheQueue) {
  DataQueue queue;
  for (int i = 0; i < 100; ++i) queue.put(sample(i));
  queue.discard_all();
  EXPECT_TRUE(queue.empty());
  queue.discard_all();  // on an empty queue: returns at once
  EXPECT_EQ(queue.size(), 0u);
}

TEST(DataQueue, WaitEndsOnDataOrTimeout) {
  DataQueue queue;
  EXPECT_FALSE(queue.wait_for_data(std::chrono::milliseconds(20)));
  std::thread producer([&] { queue.put(sample(1)); });
  // The sample may arrive before or after the wait begins, and both must return true. The 30
  // seconds are only an upper limit.
  EXPECT_TRUE(queue.wait_for_data(std::chrono::seconds(30)));
  producer.join();
}

TEST(DataQueue, ConsumerGetsEverySampleOfABusyProducerInOrder) {
  DataQueue queue;
  constexpr int kCount = 200000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) queue.put(sample(i));
  });
  std::vector<PulseSample> got;
  while (static_cast<int>(got.size()) < kCount) {
    if (queue.wait_for_data(std::chrono::seconds(30))) queue.take_up_to(1000, got);
  }
  producer.join();
  // Checked after the join, when nothing more can arrive. A lost, repeated or swapped sample
  // shifts a number, and ASSERT stops at the first mismatch.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].sample, i);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace corvana
