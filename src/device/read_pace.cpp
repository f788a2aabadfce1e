#include "device/read_pace.h"

#include <algorithm>

namespace corvana {

void ReadPace::after_read(Clock::time_point now, std::size_t bytes, bool filled) {
  backlog_ = filled;
  if (last_read_ && now > *last_read_) {
    const double seconds = std::chrono::duration<double>(now - *last_read_).count();
    bytes_per_second_ = static_cast<double>(bytes) / seconds;
  }
  last_read_ = now;
}

ReadPace::Clock::duration ReadPace::before_wait(Clock::time_point now,
                                                const std::optional<TakeRhythm>& consumer) const {
  using Duration = Clock::duration;
  if (backlog_) return Duration::zero();
  Duration sleep = settings_.fallback;
  if (consumer && consumer->interval > Duration::zero()) {
    // The first take whose lead time is at least `served` ahead of us: a take
    // whose lead time is nearer has been served by the read just made, and
    // waking for it again would read only the frame or two since.
    const Duration from_last = now + settings_.served + settings_.lead - consumer->last_take;
    const auto periods = from_last < Duration::zero() ? 0 : from_last / consumer->interval + 1;
    sleep = consumer->last_take + periods * consumer->interval - settings_.lead - now;
  }
  if (bytes_per_second_ > 0) {
    const auto fill = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(settings_.byte_budget) / bytes_per_second_));
    sleep = std::min(sleep, fill);
  }
  return std::clamp<Duration>(sleep, Duration::zero(), settings_.max_sleep);
}

}  // namespace corvana
