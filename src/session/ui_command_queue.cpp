/*
 * Keeps one FIFO behind a mutex: post() adds or merges at the back and take() removes from the
 * front, while the same lock also guards the hook.
 */
#include "session/ui_command_queue.h"

#include <iterator>

#include "session/session_texts.h"

namespace corvana {

void UiCommandQueue::post(UiCommand command) {
  std::lock_guard lock(mutex_);
  if (command.name == session::ui::kUpdateStatus && !commands_.empty() &&
      commands_.back().name == session::ui::kUpdateStatus) {
    commands_.back() = std::move(command);
    return;
  }
  // Read before the push, so the hook marks only the step from empty to non-empty. A take() that
  // leaves commands behind gets no further wake-up for them; the consumer has to come back by
  // itself.
  const bool was_empty = commands_.empty();
  commands_.push_back(std::move(command));
  if (was_empty && arrival_hook_) arrival_hook_();
}

void UiCommandQueue::set_arrival_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  arrival_hook_ = std::move(hook);
}

std::deque<UiCommand> UiCommandQueue::take(std::size_t max) {
  std::deque<UiCommand> out;
  std::lock_guard lock(mutex_);
  if (commands_.size() <= max) {
    out.swap(commands_);
    return out;
  }
  const auto end = commands_.begin() + static_cast<std::ptrdiff_t>(max);
  out.assign(std::make_move_iterator(commands_.begin()), std::make_move_iterator(end));
  commands_.erase(commands_.begin(), end);
  return out;
}

}  // namespace corvana
