#pragma once
// SIGTERM and SIGINT as an event on the main thread.
//
// The handler itself only writes the signal's number into a pipe (all a
// signal handler may safely do). listen() puts a QSocketNotifier on the
// pipe's other end, which calls `on_signal` from the main thread's event
// loop, where closing windows and joining threads is allowed.
//
// The pipe and the handlers come first, as early as the process starts, so
// that a signal that arrives while the toolkit is still starting waits in
// the pipe instead of ending the process; the notifier can only exist once
// the application object does.
//
// One instance per process. The destructor puts the default dispositions
// back and closes the pipe; the notifier listen() returned must go first.
//
// Thread contract: constructed, listened to and destroyed on the main
// thread; `on_signal` runs there.

#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "gui/wake_pipe.h"

namespace corvana::gui {

class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the pipe could not be made (the signals keep their default
  // effect then).
  bool active() const { return pipe_.valid(); }

  // Calls `on_signal` on the main thread for each signal taken, also for
  // those taken before this call. Needs the application object; the result
  // must not outlive this object. Null when the pipe could not be made.
  std::unique_ptr<QSocketNotifier> listen(std::function<void(int signo)> on_signal);

 private:
  void drain();

  WakePipe pipe_;  // carries each signal's number
  std::function<void(int)> on_signal_;
};

// The signal's name for console lines: "SIGTERM", "SIGINT".
const char* signal_name(int signo);

}  // namespace corvana::gui
