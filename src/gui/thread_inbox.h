#pragma once
// Calls posted from any thread, run on the thread that made the inbox (a
// window's), in the order they were posted.
//
// A call crosses over through a mutex, and the owner's event loop wakes
// through a WakeSignal. A queued Qt call would do the same job, but its hand-over
// happens inside the Qt libraries, out of ThreadSanitizer's sight, so every
// capture of such a call looks like a race there; a mutex and a pipe (or an
// event) are seen. Each call is made on the posting thread and destroyed on the
// owner's.
//
// Thread contract: post() from any thread; made and destroyed on the
// owner's thread, which must run an event loop. Calls still waiting when
// the inbox goes are destroyed without running; so are those behind a call
// that destroys the inbox.

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gui/wake_signal.h"

namespace corvana::gui {

class ThreadInbox {
 public:
  using Call = std::function<void()>;

  ThreadInbox();
  ~ThreadInbox();
  ThreadInbox(const ThreadInbox&) = delete;
  ThreadInbox& operator=(const ThreadInbox&) = delete;

  void post(Call call);

 private:
  void run_waiting();

  std::mutex mutex_;
  std::vector<Call> waiting_;
  WakeSignal wake_;
  std::unique_ptr<QObject> notifier_;
  // Without a wake-up (no descriptor or handle left), the wake-up is a queued Qt call.
  QObject fallback_context_;
  // The owner's thread only: false once the inbox is being destroyed.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvana::gui
