/*
 * One mutex guards the deque, the closed flag and both sheddable totals, so admission and
 * accounting change together. Posting appends under it and signals ready_; take() pops the front
 * and hands the command back to run unlocked.
 */
#include "session/session_mailbox.h"

#include <utility>

namespace corvana::session {

bool SessionMailbox::enqueue(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    commands_.push_back(std::move(entry));
  }
  ready_.notify_one();
  return true;
}

bool SessionMailbox::post(Command command) { return enqueue(Entry{std::move(command)}); }

SessionMailbox::Posted SessionMailbox::post_sheddable(Command command, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Posted::Closed;
    // With a count bound of 1000, the 1000th waiting command is admitted and the next is Full.
    if (sheddable_count_ + 1 > bounds_.sheddable_count || sheddable_bytes_ + bytes > bounds_.sheddable_bytes)
      return Posted::Full;
    ++sheddable_count_;
    sheddable_bytes_ += bytes;
    commands_.push_back(Entry{std::move(command), true, bytes});
  }
  ready_.notify_one();
  return Posted::Queued;
}

std::optional<SessionMailbox::Command> SessionMailbox::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !commands_.empty(); });
  if (commands_.empty()) return std::nullopt;
  Entry next = std::move(commands_.front());
  commands_.pop_front();
  // The budget is returned on removal, before the command runs, so a running command no longer
  // counts.
  if (next.sheddable) {
    --sheddable_count_;
    sheddable_bytes_ -= next.bytes;
  }
  return std::move(next.command);
}

void SessionMailbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace corvana::session
