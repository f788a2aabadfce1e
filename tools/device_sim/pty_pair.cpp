/*
 * Opens a pseudo-terminal pair, hangs up its slave side on request, and manages the symbolic link
 * that gives the slave a stable path. A PtyPair owns both descriptors and -1 marks one it does not
 * hold, so moves, failed opens and repeated closes all end in the same close(). Opening and
 * hanging up share one helper, which puts the slave in raw mode each time. Failures come back as
 * text built from errno.
 */
#include "pty_pair.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace corvana::sim {

namespace {

// O_NOCTTY keeps the terminal from becoming the controlling terminal of this process. Raw mode
// turns off echo, line editing and byte translation, which would otherwise alter binary frames or
// send the device's own output back to it.
int open_raw_slave(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fd;
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

}  // namespace

std::optional<PtyPair> PtyPair::open(std::string& error) {
  PtyPair pair;
  pair.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Grant and unlock must both precede opening the slave. On this and later error returns the
  // destructor of pair closes whatever was opened.
  if (pair.master_ < 0 || ::grantpt(pair.master_) != 0 || ::unlockpt(pair.master_) != 0) {
    error = std::string("posix_openpt: ") + std::strerror(errno);
    return std::nullopt;
  }
  const char* name = ::ptsname(pair.master_);
  if (!name) {
    error = std::string("ptsname: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Copied at once because ptsname may return a static buffer that a later call overwrites.
  pair.slave_name_ = name;
  pair.slave_ = open_raw_slave(pair.slave_name_);
  if (pair.slave_ < 0) {
    error = "open " + pair.slave_name_ + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Packet mode tells the device end when the reader flushes its input.
  int on = 1;
  ::ioctl(pair.master_, TIOCPKT, &on);
  ::fcntl(pair.master_, F_SETFL, ::fcntl(pair.master_, F_GETFL) | O_NONBLOCK);
  return std::optional<PtyPair>(std::move(pair));
}

PtyPair::PtyPair(PtyPair&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      slave_name_(std::move(other.slave_name_)) {}

PtyPair::~PtyPair() { close(); }

// Resetting both to -1 makes a second call, including the one from the destructor, harmless.
void PtyPair::close() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

std::string PtyPair::hang_up_slave() {
  // If the ioctl fails, the existing slave descriptor is kept. If it succeeds, that descriptor is
  // hung up along with the readers' ones, hence the close and reopen by name.
  if (::ioctl(slave_, TIOCVHANGUP) != 0) return std::string("TIOCVHANGUP: ") + std::strerror(errno);
  ::close(slave_);
  slave_ = open_raw_slave(slave_name_);
  if (slave_ < 0) return "reopen " + slave_name_ + ": " + std::strerror(errno);
  return {};
}

std::string make_link(const std::string& link, const std::string& target) {
  struct stat st{};
  // lstat looks at the link itself, so a stale link whose target is gone still counts as a link
  // and may be replaced.
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    return link + " exists and is not a symbolic link";
  // Built beside the final path so that rename stays within one directory and replaces the old
  // link in one step. With process id 42, /tmp/dev goes through /tmp/dev.tmp42.
  const std::string temp = link + ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return "symlink " + temp + ": " + std::strerror(errno);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // Saved first because the unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return "rename to " + link + ": " + std::strerror(err);
  }
  return {};
}

void remove_link(const std::string& link, const std::string& target) {
  char buffer[4096];
  // readlink adds no terminating null, so the string is built from the returned length. A missing
  // path or a non-link gives -1 and is left alone.
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target) ::unlink(link.c_str());
}

}  // namespace corvana::sim
