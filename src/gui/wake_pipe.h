#pragma once
// A pipe that wakes the main thread's event loop: a byte written at one end
// makes a QSocketNotifier on the other fire there.
//
// Both ends are non-blocking and close-on-exec; made with pipe() and
// fcntl(), since MAC has no pipe2(). A full pipe already holds a pending
// wake-up, so a write that finds it full loses nothing.
//
// Thread contract: wake() from any thread, and from a signal handler (it is
// one write() call); everything else on the owner's thread.

namespace corvana::gui {

class WakePipe {
 public:
  WakePipe() noexcept;
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // False when the pipe could not be made.
  bool valid() const noexcept { return read_fd_ >= 0; }
  int read_fd() const noexcept { return read_fd_; }
  int write_fd() const noexcept { return write_fd_; }

  void wake() const noexcept { wake(write_fd_); }
  // The same through a bare descriptor, for a signal handler.
  static void wake(int write_fd, unsigned char byte = 0) noexcept;
  // Reads every byte waiting and hands each to `take`; without a callback
  // the bytes are dropped.
  template <typename Take>
  void drain(Take&& take) const noexcept {
    unsigned char bytes[64];
    for (long n; (n = read_some(bytes, sizeof bytes)) > 0;)
      for (long i = 0; i < n; ++i) take(bytes[i]);
  }
  void drain() const noexcept {
    drain([](unsigned char) {});
  }

 private:
  long read_some(unsigned char* bytes, unsigned long size) const noexcept;

  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace corvana::gui
