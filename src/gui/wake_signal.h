#pragma once
// Wakes the main thread's event loop from another thread, or from a signal
// handler, carrying a small number (a signal's, or 0 for "look").
//
// POSIX: a pipe whose reading end a QSocketNotifier watches. Both ends are
// non-blocking and close-on-exec; made with pipe() and fcntl(), since MAC
// has no pipe2(). A full pipe already holds a pending wake-up, so a write
// that finds it full loses nothing.
//
// Windows: an auto-reset event that a QWinEventNotifier watches, and one
// bit per number waiting; a number posted twice before the drain arrives
// once, which is all a wake-up or a quit request needs.
//
// Thread contract: wake() from any thread, and from a POSIX signal handler
// (it is one write() call there); everything else on the owner's thread.

#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvana::gui {

class WakeSignal {
 public:
  WakeSignal() noexcept;
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // False when the pipe or the event could not be made.
  bool valid() const noexcept;

  void wake(unsigned char number = 0) const noexcept;

  // A notifier that calls `on_wake` on the calling thread's event loop when
  // a wake-up waits. Null when not valid(); must not outlive this object.
  std::unique_ptr<QObject> notifier(std::function<void()> on_wake) const;

  // Takes every number waiting and hands each to `take`.
  void drain(const std::function<void(unsigned char)>& take) const noexcept;
  void drain() const noexcept {
    drain([](unsigned char) {});
  }

 private:
#ifdef _WIN32
  void* event_ = nullptr;  // HANDLE
  mutable std::array<std::atomic<std::uint64_t>, 4> waiting_{};
#else
  int read_fd_ = -1;
  int write_fd_ = -1;
#endif
};

}  // namespace corvana::gui
