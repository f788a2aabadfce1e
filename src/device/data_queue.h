#pragma once
// Unbounded first-in first-out queue of pulse samples between the serial
// reader thread (producer) and the capture worker (consumer).
//
// Thread contract: every member may be called from any thread at any time.
// put() never waits, so the reader thread is never held up by a slow
// consumer; only wait_for_data() blocks, and only up to its timeout.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "device/pulse_sample.h"

namespace corvana {

// When the consumer last took records, and how long before that it had
// taken the previous ones.
struct TakeRhythm {
  std::chrono::steady_clock::time_point last_take;
  std::chrono::steady_clock::duration interval;
};

class DataQueue {
 public:
  DataQueue() = default;
  DataQueue(const DataQueue&) = delete;
  DataQueue& operator=(const DataQueue&) = delete;

  void put(const PulseSample& sample);
  // Appends `samples` in order under one lock, with one wake-up.
  void put_all(std::span<const PulseSample> samples);

  // Appends to `out` what is queued now, oldest first, at most `n` records;
  // never waits. Returns how many were taken.
  std::size_t take_up_to(std::size_t n, std::vector<PulseSample>& out);

  // Blocks until the queue is non-empty or `timeout` has passed. True when
  // records are queued at return.
  bool wait_for_data(std::chrono::milliseconds timeout);

  // Drops every queued record without waiting for more. A consumer taking
  // the last records at the same time is harmless: whatever it took is gone
  // from here either way.
  void discard_all();

  // The consumer's rhythm once it has taken records twice; lets the
  // producer hand over its records shortly before the next take.
  std::optional<TakeRhythm> consumer_rhythm() const;

  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<PulseSample> items_;
  std::optional<std::chrono::steady_clock::time_point> last_take_;
  std::chrono::steady_clock::duration take_interval_{};
};

}  // namespace corvana
