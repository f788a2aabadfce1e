#pragma once
// SIGTERM and SIGINT as an event on the main thread.
//
// The handler itself only writes the signal's number into a pipe (all a
// signal handler may safely do); a QSocketNotifier on the pipe's other end
// calls `on_signal` from the main thread's event loop, where closing windows
// and joining threads is allowed.
//
// One instance per process. The destructor puts the default dispositions
// back and closes the pipe.
//
// Thread contract: constructed and destroyed on the main thread; `on_signal`
// runs there.

#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace corvana::gui {

class QuitSignals {
 public:
  explicit QuitSignals(std::function<void(int signo)> on_signal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the pipe or a handler could not be set up (the signals keep
  // their default effect then).
  bool active() const { return notifier_ != nullptr; }

 private:
  void drain();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(int)> on_signal_;
};

// The signal's name for console lines: "SIGTERM", "SIGINT".
const char* signal_name(int signo);

}  // namespace corvana::gui
