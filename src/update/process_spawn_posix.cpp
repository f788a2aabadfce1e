// POSIX processes through posix_spawnp.
#include "update/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace corvana::update {
namespace {

// Owns the spawn attributes and file actions for one call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    // Dispositions and mask are inherited through exec; the child gets the
    // defaults instead. SIGKILL and SIGSTOP cannot be changed anyway.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setflags(&attr_, flags_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  void add_flags(short flags) {
    flags_ = static_cast<short>(flags_ | flags);
    posix_spawnattr_setflags(&attr_, flags_);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  short flags_ = 0;
};

// A pipe whose ends close themselves.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Watches one child on a thread of its own: reads its output to the end, then
// waits until it has ended without reaping it, so that its process id cannot
// be reused while the caller may still signal it. The destructor joins.
class ChildWatch {
 public:
  ChildWatch(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {
    thread_ = std::thread([this] { watch(); });
  }
  ~ChildWatch() {
    if (thread_.joinable()) thread_.join();
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // True once the child has ended; false when `deadline` passed or a stop was
  // requested first.
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_until(lock, cancel, deadline, [this] { return ended_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, [this] { return ended_; });
  }
  // After the watch ended (join) only.
  std::string take_output() {
    if (thread_.joinable()) thread_.join();
    return std::move(output_);
  }

 private:
  void watch() {
    if (output_fd_ >= 0) {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = kRunOutputCap - std::min(kRunOutputCap, output_.size());
        output_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      }
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_changed_.notify_all();
  }

  const pid_t pid_;
  const int output_fd_;
  std::string output_;  // written by the watch thread until it ends
  std::mutex mutex_;
  std::condition_variable_any ended_changed_;
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string spawn_error(const std::string& program, int code) {
  return "cannot start " + program + ": " + std::strerror(code);
}

}  // namespace

SpawnResult spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return {false, 0, "empty argument vector"};
  SpawnSetup setup;
#ifdef POSIX_SPAWN_SETSID
  setup.add_flags(POSIX_SPAWN_SETSID);
#endif
  pid_t pid = 0;
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return {false, 0, spawn_error(argv[0], rc)};
  return {true, static_cast<long>(pid), {}};
}

RunResult run_and_wait(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return {std::nullopt, "empty argument vector", {}};
  SpawnSetup setup;
  // Its own process group, so that stopping it also stops what it started.
  posix_spawnattr_setpgroup(setup.attr(), 0);
  setup.add_flags(POSIX_SPAWN_SETPGROUP);
  Pipe output;
  if (options.capture_output) {
    if (!output.ok()) return {std::nullopt, std::string("pipe: ") + std::strerror(errno), {}};
    posix_spawn_file_actions_adddup2(setup.actions(), output.write_end(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return {std::nullopt, spawn_error(argv[0], rc), {}};
  output.close_write();  // the child holds the only write end now

  RunResult result;
  bool stopped = false;
  {
    ChildWatch watch(pid, options.capture_output ? output.read_end() : -1);
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    if (!watch.wait_until(deadline, options.cancel)) {
      // Not reaped yet, so the id still names our child (or its zombie).
      stopped = true;
      ::kill(-pid, SIGTERM);
      if (!watch.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2), {})) {
        ::kill(-pid, SIGKILL);
        watch.wait();
      }
      // Whatever it left running in its group goes too, so the output pipe closes.
      ::kill(-pid, SIGKILL);
    }
    result.output = watch.take_output();
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return {std::nullopt, std::string("waitpid: ") + std::strerror(errno), {}};
  if (stopped) {
    result.error = options.cancel.stop_requested()
                       ? argv[0] + " was stopped: the check was cancelled"
                       : argv[0] + " did not finish within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()) +
                             " s and was stopped";
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
    return result;
  }
  result.error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
  return result;
}

}  // namespace corvana::update
