/*
 * Passes samples through a deque guarded by one mutex, which also guards the record of when
 * samples were last taken. Puts signal the condition variable that wait_for_data() sleeps on.
 * Taking is a separate step that never blocks, so a consumer waits first and then takes.
 */
#include "device/data_queue.h"

#include <algorithm>

namespace corvana {

void DataQueue::put(const PulseSample& sample) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(sample);
  }
  not_empty_.notify_one();
}

void DataQueue::put_all(std::span<const PulseSample> samples) {
  // Returns before the notify, so an empty batch wakes nobody.
  if (samples.empty()) return;
  {
    std::lock_guard lock(mutex_);
    items_.insert(items_.end(), samples.begin(), samples.end());
  }
  not_empty_.notify_one();
}

std::size_t DataQueue::take_up_to(std::size_t n, std::vector<PulseSample>& out) {
  std::lock_guard lock(mutex_);
  const std::size_t count = std::min(n, items_.size());
  const auto end = items_.begin() + static_cast<std::ptrdiff_t>(count);
  out.insert(out.end(), items_.begin(), end);
  items_.erase(items_.begin(), end);
  // Empty takes leave the rhythm untouched. The first successful take sets only last_take_; the
  // interval stays zero, which consumer_rhythm() reports as not yet known.
  if (count > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (last_take_) take_interval_ = now - *last_take_;
    last_take_ = now;
  }
  return count;
}

bool DataQueue::wait_for_data(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return not_empty_.wait_for(lock, timeout, [this] { return !items_.empty(); });
}

void DataQueue::discard_all() {
  // Declared outside the locked block, so the old records are freed after the mutex is released.
  std::deque<PulseSample> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(items_);
  }
}

std::optional<TakeRhythm> DataQueue::consumer_rhythm() const {
  std::lock_guard lock(mutex_);
  if (!last_take_ || take_interval_ <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return TakeRhythm{*last_take_, take_interval_};
}

bool DataQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

std::size_t DataQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace corvana
