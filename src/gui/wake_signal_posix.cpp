/*
 * Implements the wake-up as a pipe: wake writes one byte, the notifier fires on the reading end,
 * and its callback is expected to call drain, since unread bytes make it fire again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "gui/wake_signal.h"

namespace corvana::gui {
namespace {

// Without O_NONBLOCK, drain's last read would block on the empty pipe and wake could block on a
// full one.
bool make_quiet(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  const int descriptor = ::fcntl(fd, F_GETFD);
  return status >= 0 && descriptor >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

}  // namespace

WakeSignal::WakeSignal() noexcept {
  int fds[2];
  if (::pipe(fds) != 0) return;
  if (!make_quiet(fds[0]) || !make_quiet(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

WakeSignal::~WakeSignal() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

bool WakeSignal::valid() const noexcept { return read_fd_ >= 0; }

void WakeSignal::wake(unsigned char number) const noexcept {
  if (write_fd_ < 0) return;
  const int saved = errno;  // a signal handler must leave errno as it was
  [[maybe_unused]] const ssize_t n = ::write(write_fd_, &number, 1);
  errno = saved;
}

std::unique_ptr<QObject> WakeSignal::notifier(std::function<void()> on_wake) const {
  if (!valid()) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
  // The notifier is its own context object, so the callback goes when it is destroyed.
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), std::move(on_wake));
  return notifier;
}

void WakeSignal::drain(const std::function<void(unsigned char)>& take) const noexcept {
  if (read_fd_ < 0) return;
  unsigned char bytes[64];
  // With 100 bytes waiting, the reads return 64, then 36, then -1 for the empty pipe, which ends
  // the loop.
  for (ssize_t n; (n = ::read(read_fd_, bytes, sizeof bytes)) > 0;)
    for (ssize_t i = 0; i < n; ++i) take(bytes[i]);
}

}  // namespace corvana::gui
