#pragma once
// What the Socket.IO client does between a lost connection and the next one:
// how long it waits before each retry (Backoff), and which emits it holds
// meanwhile to send once accepted again (EmitHold).
//
// Thread contract: neither class is thread-safe; the client calls them with
// its connection mutex held. No threads, no timers: the caller passes the
// time and runs the retries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>

namespace corvana::net {

// Exponential back-off: initial, doubled after each retry up to max, each
// delay scaled by 1 +/- jitter * random (never below 1 ms).
class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max, double jitter);

  // The delay before the next retry; the one after it doubles.
  std::chrono::milliseconds next();
  // Back to the initial delay (after an acceptance or a fresh loss).
  void reset() { next_ = initial_; }

 private:
  std::chrono::milliseconds initial_;
  std::chrono::milliseconds max_;
  double jitter_;
  std::chrono::milliseconds next_;
  std::mt19937 rng_;
};

// Engine.IO frames emitted while the connection is down, at most `limit`
// and for at most `window` after the loss. Once either is exceeded the hold
// fails: what it held is dropped and further emits are refused until the
// next acceptance. Every frame dropped is counted.
class EmitHold {
 public:
  using Clock = std::chrono::steady_clock;

  EmitHold(std::chrono::milliseconds window, std::size_t limit) : window_(window), limit_(limit) {}

  // Emits are being held (from a loss until the held ones are released).
  bool active() const { return holding_; }

  // A loss: starts holding unless already holding since an earlier loss,
  // with `unsent` (oldest first) ahead of what is held.
  void start(std::deque<std::string> unsent, Clock::time_point now);

  // Holds `frame`; false if the hold has failed, or fails now (over the
  // limit, or past the window while still disconnected).
  bool hold(std::string frame, bool connected, Clock::time_point now);

  // A connection was accepted: what was held too long is dropped; with
  // nothing left the hold ends. Emits may be held again afterwards.
  void accepted(Clock::time_point now);

  // Ends the hold; the frames to send, oldest first.
  std::deque<std::string> release();

  // Ends the hold and drops what it held.
  void end();

  // Counts frames dropped outside the hold (left unsent at a close).
  void count_dropped(std::size_t n) { dropped_ += n; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void drop_held();
  void fail();

  const std::chrono::milliseconds window_;
  const std::size_t limit_;
  bool holding_ = false;
  bool failed_ = false;
  Clock::time_point loss_time_{};
  std::deque<std::string> held_;
  std::uint64_t dropped_ = 0;
};

}  // namespace corvana::net
