#include "session/ui_command_queue.h"

namespace corvana {

void UiCommandQueue::post(UiCommand command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

std::deque<UiCommand> UiCommandQueue::take_all() {
  std::deque<UiCommand> out;
  std::lock_guard lock(mutex_);
  out.swap(commands_);
  return out;
}

}  // namespace corvana
