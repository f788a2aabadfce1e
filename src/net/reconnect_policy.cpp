/*
 * Computes jittered retry delays and keeps a bounded queue of frames across a connection loss,
 * working only from the times and flags its caller passes in.
 */
#include "net/reconnect_policy.h"

#include <algorithm>
#include <utility>

namespace corvana::net {

Backoff::Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max, double jitter)
    : initial_(initial), max_(max), jitter_(jitter), next_(initial), rng_(std::random_device{}()) {}

std::chrono::milliseconds Backoff::next() {
  std::uniform_real_distribution<double> spread(-jitter_, jitter_);
  const auto base = next_;
  // With jitter 0.5, a base of 500 ms gives about 250 to 750 ms. next_ doubles from the unscaled
  // base, so jitter never accumulates.
  const auto delay = std::chrono::milliseconds(
      std::max<long long>(1, static_cast<long long>(static_cast<double>(base.count()) * (1.0 + spread(rng_)))));
  next_ = std::min(base * 2, max_);
  return delay;
}

void EmitHold::start(std::deque<std::string> unsent, Clock::time_point now) {
  if (!holding_) {
    holding_ = true;
    failed_ = false;
    loss_time_ = now;
  }
  // Walking backwards while pushing to the front keeps unsent in order, ahead of frames already
  // held.
  for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) held_.push_front(std::move(*it));
  if (held_.size() > limit_) fail();
}

bool EmitHold::hold(std::string frame, bool connected, Clock::time_point now) {
  if (!holding_ || failed_) return false;
  if ((!connected && now - loss_time_ > window_) || held_.size() >= limit_) {
    fail();
    return false;
  }
  held_.push_back(std::move(frame));
  return true;
}

void EmitHold::accepted(Clock::time_point now) {
  // start() can add frames to a hold that has already failed, so failed_ counts here as well as
  // the window.
  if (holding_ && (failed_ || now - loss_time_ > window_)) drop_held();
  if (held_.empty()) holding_ = false;
  failed_ = false;
}

std::deque<std::string> EmitHold::release() {
  holding_ = false;
  return std::exchange(held_, {});
}

void EmitHold::end() {
  drop_held();
  holding_ = false;
}

void EmitHold::drop_held() {
  dropped_ += held_.size();
  held_.clear();
}

void EmitHold::fail() {
  drop_held();
  failed_ = true;
}

}  // namespace corvana::net
