// POSIX serial ports through termios. Works on pseudo-terminals as on USB
// serial adapters, since it never asks for modem lines.
#include "device/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace corvana {
namespace {

using Clock = std::chrono::steady_clock;

SerialError failure(SerialErrorKind kind, const std::string& what, int err) {
  return SerialError{kind, what + ": " + std::strerror(err)};
}

SerialErrorKind open_error_kind(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EBUSY:
      return SerialErrorKind::AccessRefused;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return SerialErrorKind::Missing;
    default:
      return SerialErrorKind::Other;
  }
}

// After a successful open, these say the device is no longer there.
SerialErrorKind io_error_kind(int err) {
  switch (err) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE:
      return SerialErrorKind::DeviceGone;
    default:
      return SerialErrorKind::Other;
  }
}

SerialError not_open(const std::string& what) {
  return SerialError{SerialErrorKind::NotOpen, what + ": port is not open"};
}

// What one wait for the descriptor found.
struct Readiness {
  int result = 0;       // > 0 ready or hung up, 0 timed out, < 0 failed (errno in `err`)
  bool ready = false;   // the requested direction can proceed (or will fail and say why)
  bool hung_up = false; // poll() reported hang-up, error or an invalid descriptor
  int err = 0;
};

Readiness wait_with_poll(int fd, bool for_write, int timeout_ms) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  Readiness r;
  r.result = ::poll(&p, 1, timeout_ms);
  if (r.result < 0) {
    r.err = errno;
    return r;
  }
  r.ready = (p.revents & (for_write ? POLLOUT : POLLIN)) != 0;
  r.hung_up = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  return r;
}

// select() says nothing of hang-ups: a gone device shows as readable or
// writable, and the read or write that follows reports end of file or EIO.
Readiness wait_with_select(int fd, bool for_write, int timeout_ms) {
  Readiness r;
  if (fd < 0 || fd >= FD_SETSIZE) {
    r.result = -1;
    r.err = EBADF;
    return r;
  }
  fd_set set;
  fd_set errors;
  FD_ZERO(&set);
  FD_ZERO(&errors);
  FD_SET(fd, &set);
  FD_SET(fd, &errors);
  timeval tv{};
  timeval* limit = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout_ms % 1000) * 1000);
    limit = &tv;
  }
  r.result = ::select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, &errors, limit);
  if (r.result < 0) {
    r.err = errno;
    return r;
  }
  r.ready = FD_ISSET(fd, &set) || FD_ISSET(fd, &errors);
  return r;
}

Readiness wait_for(SerialWait how, int fd, bool for_write, int timeout_ms) {
  return how == SerialWait::Select ? wait_with_select(fd, for_write, timeout_ms)
                                   : wait_with_poll(fd, for_write, timeout_ms);
}

// Milliseconds left until `deadline` for poll(), or -1 for no deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<Clock::time_point> deadline_after(const SerialPort::Timeout& timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

std::optional<speed_t> speed_constant(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return std::nullopt;
  }
}

}  // namespace

SerialWait serial_wait_for(Os os) { return os == Os::Mac ? SerialWait::Select : SerialWait::Poll; }

std::variant<SerialPort, SerialError> SerialPort::open(const std::string& name, Timeout write_timeout,
                                                       SerialWait wait) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return failure(open_error_kind(err), "open " + name, err);
  }
  SerialPort port;
  port.name_ = name;
  port.write_timeout_ = write_timeout;
  port.fd_ = fd;  // from here the destructor closes it on every early return
  port.wait_ = wait;
  if (wait == SerialWait::Select && fd >= FD_SETSIZE)
    return SerialError{SerialErrorKind::Other, "open " + name + ": descriptor " + std::to_string(fd) +
                                                   " is beyond what select() can watch"};

  // The advisory lock holds against other handles even for root, who is not
  // bound by TIOCEXCL.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const auto kind = (err == EWOULDBLOCK) ? SerialErrorKind::AccessRefused : SerialErrorKind::Other;
    return failure(kind, "lock " + name, err);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    return failure(err == ENOTTY ? SerialErrorKind::Other : open_error_kind(err), "exclusive " + name, err);
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    return failure(SerialErrorKind::Other, "tcgetattr " + name, err);
  }
  ::cfmakeraw(&tio);
  // A byte queued makes the port readable, and a read takes what is queued
  // without waiting: every wait happens in poll()/select() under our own
  // time-out. Set here once; no read changes it.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    return failure(SerialErrorKind::Other, "tcsetattr " + name, err);
  }
  // Bytes that arrived for an earlier holder of the line are not ours: a
  // stale frame must never be taken for the reply to our probe.
  ::tcflush(fd, TCIFLUSH);
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : name_(std::move(other.name_)),
      read_timeout_(other.read_timeout_),
      write_timeout_(other.write_timeout_),
      fd_(std::exchange(other.fd_, -1)),
      wait_(other.wait_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    read_timeout_ = other.read_timeout_;
    write_timeout_ = other.write_timeout_;
    fd_ = std::exchange(other.fd_, -1);
    wait_ = other.wait_;
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::is_open() const { return fd_ >= 0; }

void SerialPort::close() noexcept {
  if (fd_ < 0) return;
  // The exclusive flag belongs to the terminal, not to this descriptor: left
  // set it would outlive us wherever another descriptor keeps the terminal
  // alive (a pseudo-terminal's owner, for one) and lock everyone else out.
  ::ioctl(fd_, TIOCNXCL);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::optional<SerialError> SerialPort::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return not_open("write " + name_);
  const auto deadline = deadline_after(write_timeout_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      return failure(io_error_kind(err), "write " + name_, err);
    }
    const Readiness r = wait_for(wait_, fd_, true, poll_timeout(deadline));
    if (r.result < 0 && r.err == EINTR) continue;
    if (r.result < 0) return failure(SerialErrorKind::Other, "wait " + name_, r.err);
    if (r.result == 0) return SerialError{SerialErrorKind::Other, "write " + name_ + ": timed out"};
    if (r.hung_up) return SerialError{SerialErrorKind::DeviceGone, "write " + name_ + ": device hung up"};
  }
  return std::nullopt;
}

std::optional<SerialError> SerialPort::set_baud_rate(std::uint32_t baud) {
  if (fd_ < 0) return not_open("set baud rate " + name_);
  const auto speed = speed_constant(baud);
  if (!speed) return SerialError{SerialErrorKind::Other, "unsupported baud rate " + std::to_string(baud)};
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0 || ::cfsetspeed(&tio, *speed) != 0 || ::tcsetattr(fd_, TCSANOW, &tio) != 0) {
    const int err = errno;
    return failure(io_error_kind(err), "set baud rate " + name_, err);
  }
  return std::nullopt;
}

std::optional<SerialError> SerialPort::set_read_timeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return not_open("set read timeout " + name_);
  read_timeout_ = timeout;
  return std::nullopt;
}

SerialRead SerialPort::read(std::span<std::uint8_t> into) {
  SerialRead result;
  if (fd_ < 0) {
    result.error = not_open("read " + name_);
    return result;
  }
  const auto deadline = deadline_after(read_timeout_);
  bool last_try = false;
  while (result.count < into.size()) {
    Readiness r;
    if (last_try) {
      r.result = 1;  // the timeout passed: take whatever is queued
      r.ready = true;
    } else {
      r = wait_for(wait_, fd_, false, poll_timeout(deadline));
    }
    if (r.result < 0 && r.err == EINTR) continue;
    if (r.result < 0) {
      result.error = failure(SerialErrorKind::Other, "wait " + name_, r.err);
      break;
    }
    if (r.result == 0) {  // the read timeout passed; a byte may have come since
      last_try = true;
      continue;
    }
    if (r.ready) {
      const ssize_t n = ::read(fd_, into.data() + result.count, into.size() - result.count);
      if (n > 0) {
        result.count += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {  // end of file on a terminal: the other end is gone
        result.error = SerialError{SerialErrorKind::DeviceGone, "read " + name_ + ": end of file"};
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (last_try) break;
        continue;
      }
      if (errno == EINTR) continue;
      const int err = errno;
      result.error = failure(io_error_kind(err), "read " + name_, err);
      break;
    }
    if (r.hung_up) {
      result.error = SerialError{SerialErrorKind::DeviceGone, "read " + name_ + ": device hung up"};
      break;
    }
  }
  return result;
}

SerialRead SerialPort::read_available(std::span<std::uint8_t> into) {
  SerialRead result;
  if (fd_ < 0) {
    result.error = not_open("read " + name_);
    return result;
  }
  const auto deadline = deadline_after(read_timeout_);
  Readiness r;
  do {
    r = wait_for(wait_, fd_, false, poll_timeout(deadline));
  } while (r.result < 0 && r.err == EINTR);
  if (r.result < 0) {
    result.error = failure(SerialErrorKind::Other, "wait " + name_, r.err);
    return result;
  }
  if (r.result == 0) return result;  // the read timeout passed with nothing queued
  if (!r.ready) {
    if (r.hung_up) result.error = SerialError{SerialErrorKind::DeviceGone, "read " + name_ + ": device hung up"};
    return result;
  }
  ssize_t n = 0;
  do {
    n = ::read(fd_, into.data(), into.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    result.count = static_cast<std::size_t>(n);
  } else if (n == 0) {  // end of file on a terminal: the other end is gone
    result.error = SerialError{SerialErrorKind::DeviceGone, "read " + name_ + ": end of file"};
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    const int err = errno;
    result.error = failure(io_error_kind(err), "read " + name_, err);
  }
  return result;
}

bool SerialPort::hung_up() const {
  if (fd_ < 0) return false;
  if (wait_ == SerialWait::Poll) {
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  // Without poll()'s hang-up flag: a terminal that is readable yet has no
  // byte queued is at end of file, and one whose queue cannot be asked
  // about any more has lost its device. Nothing is read either way.
  const Readiness r = wait_with_select(fd_, false, 0);
  if (r.result <= 0 || !r.ready) return false;
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) != 0) return io_error_kind(errno) == SerialErrorKind::DeviceGone;
  return queued == 0;
}

}  // namespace corvana
