#pragma once
// While it lives, no file of this process may grow past `bytes` (the soft
// RLIMIT_FSIZE), and a write that would is refused with EFBIG instead of
// raising SIGXFSZ: a regular file that fails its writes as a full disk does,
// without a link to /dev/full (which the private-file layer refuses to open)
// or a file system of its own. POSIX only.
//
// Thread contract: process-wide; one test at a time, restored on
// destruction.

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace corvana::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_limit_) != 0) throw std::runtime_error("getrlimit: " + error());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) throw std::runtime_error("sigaction: " + error());
    rlimit limit = saved_limit_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      const std::string why = error();
      ::sigaction(SIGXFSZ, &saved_action_, nullptr);
      throw std::runtime_error("setrlimit: " + why);
    }
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    // The soft limit may always go back up to the hard one it came from.
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }

 private:
  static std::string error() { return std::strerror(errno); }
  rlimit saved_limit_{};
  struct sigaction saved_action_ {};
};

}  // namespace corvana::test
