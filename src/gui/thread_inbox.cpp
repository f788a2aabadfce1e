#include "gui/thread_inbox.h"

#include <QMetaObject>
#include <utility>

#include "platform/console.h"

namespace corvana::gui {

ThreadInbox::ThreadInbox() {
  if (!wake_.valid()) {
    console_line("Could not make a wake-up pipe; calls to the window go through the toolkit's queue");
    return;
  }
  notifier_ = wake_.notifier([this] { run_waiting(); });
}

ThreadInbox::~ThreadInbox() {
  *alive_ = false;
  notifier_.reset();  // the notifier guards itself when this runs from its own signal
  std::vector<Call> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiting_);
}

void ThreadInbox::post(Call call) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = waiting_.empty();
    waiting_.push_back(std::move(call));
  }
  // One wake-up per batch: the owner takes every waiting call when it wakes,
  // after draining the wake-up, so a call posted after that wakes it again.
  if (!first) return;
  if (wake_.valid()) {
    wake_.wake();
  } else {
    QMetaObject::invokeMethod(&fallback_context_, [this] { run_waiting(); }, Qt::QueuedConnection);
  }
}

void ThreadInbox::run_waiting() {
  wake_.drain();
  std::vector<Call> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(waiting_);
  }
  const std::shared_ptr<bool> alive = alive_;
  for (auto& call : calls) {
    if (!*alive) break;  // a call ended the inbox's owner
    call();
  }
}

}  // namespace corvana::gui
