#pragma once
// The system's requests to end the program, as an event on the main thread:
// SIGTERM and SIGINT on POSIX; on Windows the console's control events
// (Ctrl-C, Ctrl-Break, the console window's close, log-off, shut-down).
//
// The handler itself only posts the request's number to a WakeSignal (all a
// signal handler may safely do). listen() puts a notifier on it, which calls
// `on_signal` from the main thread's event loop, where closing windows and
// joining threads is allowed.
//
// The handlers come first, as early as the process starts, so that a
// request that arrives while the toolkit is still starting waits instead of
// ending the process; the notifier can only exist once the application
// object does. Windows ends a process as soon as the handler of a close,
// log-off or shut-down returns, so that handler waits (within the system's
// few seconds) until this object goes, i.e. until the program has closed.
//
// One instance per process. The destructor puts the default handling back;
// the notifier listen() returned must go first.
//
// Thread contract: constructed, listened to and destroyed on the main
// thread; `on_signal` runs there.

#include <QObject>
#include <functional>
#include <memory>

#include "gui/wake_signal.h"

namespace corvana::gui {

class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the wake-up could not be made (the requests keep their
  // default effect then).
  bool active() const { return wake_.valid(); }

  // Calls `on_signal` on the main thread for each request taken, also for
  // those taken before this call. Needs the application object; the result
  // must not outlive this object. Null when not active().
  std::unique_ptr<QObject> listen(std::function<void(int signo)> on_signal);

 private:
  void drain();

  WakeSignal wake_;  // carries each request's number
  std::function<void(int)> on_signal_;
};

// The request's name for console lines: "SIGTERM", "SIGINT",
// "CTRL_CLOSE_EVENT", ...
const char* signal_name(int signo);

}  // namespace corvana::gui
