#pragma once
// How long the capture reader sleeps before each wait on the serial port.
//
// Every wake-up of the reader costs a context switch and cold caches, far
// more than the few frames it decodes; a USB serial adapter delivers a burst
// every 1 to 16 ms, and a line may deliver frame by frame. The samples only
// leave the linker when the capture worker takes a batch (every ~100 ms), so
// the reader wakes once per batch: shortly (`lead`) before the worker's next
// take, read from the queue's record of its takes. Samples arriving between
// that read and the take wait for the following batch, as they would have
// waited had they arrived just after the take. A read less than `served`
// before a take's lead time counts as that take's read, so the worker's
// jitter does not bring a second wake-up for the same take.
//
// Two bounds keep the line safe: a read that filled the buffer is followed
// by another at once, and no sleep lets more than `byte_budget` bytes pile
// up at the rate seen (the system's line buffer is a few KiB). Until the
// worker's rhythm is known (the first two takes) the reader sleeps
// `fallback`.
//
// Thread contract: one thread (the reader owns one).

#include <chrono>
#include <cstddef>
#include <optional>

#include "device/data_queue.h"

namespace corvana {

struct ReadPaceSettings {
  std::chrono::milliseconds lead{20};
  std::chrono::milliseconds served{10};
  std::chrono::milliseconds fallback{8};
  std::chrono::milliseconds max_sleep{200};
  std::size_t byte_budget = 1536;
};

class ReadPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadPace(ReadPaceSettings settings = {}) : settings_(settings) {}

  // What the read that ended at `now` brought, and whether it filled its
  // buffer (more is queued).
  void after_read(Clock::time_point now, std::size_t bytes, bool filled);

  // How long to sleep, at `now`, before the next wait.
  Clock::duration before_wait(Clock::time_point now, const std::optional<TakeRhythm>& consumer) const;

 private:
  const ReadPaceSettings settings_;
  std::optional<Clock::time_point> last_read_;
  double bytes_per_second_ = 0;
  bool backlog_ = false;
};

}  // namespace corvana
