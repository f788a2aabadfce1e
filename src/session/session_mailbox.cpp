#include "session/session_mailbox.h"

#include <utility>

namespace corvana::session {

bool SessionMailbox::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    commands_.push_back(std::move(command));
  }
  ready_.notify_one();
  return true;
}

std::optional<SessionMailbox::Command> SessionMailbox::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !commands_.empty(); });
  if (commands_.empty()) return std::nullopt;
  Command next = std::move(commands_.front());
  commands_.pop_front();
  return next;
}

void SessionMailbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace corvana::session
