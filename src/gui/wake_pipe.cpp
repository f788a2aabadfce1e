/*
 * Owns both ends of a non-blocking pipe: the constructor sets both descriptors or leaves both at
 * -1, which the other methods check before use.
 */
#include "gui/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvana::gui {
namespace {

bool make_quiet(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  const int descriptor = ::fcntl(fd, F_GETFD);
  // The new bits are added to the flags just read, so those already set are kept.
  return status >= 0 && descriptor >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

}  // namespace

WakePipe::WakePipe() noexcept {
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

WakePipe::~WakePipe() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void WakePipe::wake(int write_fd, unsigned char byte) noexcept {
  if (write_fd < 0) return;
  const int saved = errno;  // a signal handler must leave errno as it was
  [[maybe_unused]] const ssize_t n = ::write(write_fd, &byte, 1);
  errno = saved;
}

long WakePipe::read_some(unsigned char* bytes, unsigned long size) const noexcept {
  // Ends drain's loop just as an empty pipe does, where the non-blocking read also returns -1.
  if (read_fd_ < 0) return -1;
  return static_cast<long>(::read(read_fd_, bytes, size));
}

}  // namespace corvana::gui
