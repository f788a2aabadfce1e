#pragma once
// The back-off between attempts to send saved captures: the first retry
// `first` after a failure, each further failure doubling the wait up to
// `longest`; a final answer (delivered or rejected) starts over at `first`.
//
// Thread contract: not synchronised; owned by whoever schedules retries.

#include <algorithm>
#include <chrono>

#include "outbox/upload_verdict.h"

namespace corvana::outbox {

class RetrySchedule {
 public:
  static constexpr std::chrono::seconds kLongest{30 * 60};

  explicit RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds longest = kLongest)
      : first_(std::max(first, std::chrono::milliseconds(1))), longest_(std::max(longest, first_)), next_(first_) {}

  // Records an attempt's verdict; for Retry, the wait before the next one.
  std::chrono::milliseconds after(UploadVerdict verdict) {
    if (verdict != UploadVerdict::Retry) {
      next_ = first_;
      return std::chrono::milliseconds::zero();
    }
    const auto wait = next_;
    next_ = std::min(next_ * 2, longest_);
    return wait;
  }

  // The wait the next failure would get.
  std::chrono::milliseconds next_wait() const { return next_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_;
};

}  // namespace corvana::outbox
