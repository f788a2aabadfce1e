#pragma once
// How the capture reader paces its waits on the serial port.
//
// A USB serial adapter hands its bytes over in bursts (per USB frame, or per
// latency-timer tick), and a line may also deliver frame by frame. Waking
// for every few bytes costs a context switch each; the live stream leaves
// every 100 ms, so the reader may let bytes gather for a few milliseconds.
// When the bytes come in slower than the pace, a sleep before the wait would
// only add a second wake-up per burst, so the reader then waits at once.
//
// The rule, from what each wait found:
// - waiting at once, a wait that ended within the pace means the bytes come
//   faster than the pace: sleep the pace before the following waits;
// - pacing, a wait that still had to block means the bytes come slower than
//   the pace: wait at once again;
// - a read that filled the buffer leaves more queued: read again at once.
//
// Thread contract: one thread (the reader owns one).

#include <chrono>

namespace corvana {

class ReadPace {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit ReadPace(std::chrono::milliseconds pace) : pace_(pace) {}

  // How long to sleep before the next wait: zero or the pace.
  std::chrono::milliseconds before_wait() const { return paced_ && !backlog_ ? pace_ : std::chrono::milliseconds(0); }

  // What the last wait and read found: how long the wait took and whether
  // the read filled its buffer.
  void after_read(Duration waited, bool filled);

  bool paced() const { return paced_; }

 private:
  const std::chrono::milliseconds pace_;
  bool paced_ = false;
  bool backlog_ = false;
};

}  // namespace corvana
