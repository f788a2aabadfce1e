#pragma once
// ChildProcess on POSIX hosts: posix_spawnp and pipes (see child_process.h).
//
// Waiting for the end watches a pidfd (a short poll step where the system
// has none) while the output pipes are read, so a chatty child never blocks
// on a full pipe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace corvana::test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program, looked up in PATH when it has no '/'
    std::vector<std::string> env;   // "NAME=value": added to, or replacing, this process's environment
    bool pipe_stdin = false;        // an unpiped stream is the test's own
    bool pipe_stdout = false;
    bool pipe_stderr = false;
  };
  enum class LineEnd { Line, TimedOut, Closed };
  static constexpr std::chrono::milliseconds kGrace{5000};

  ChildProcess() = default;  // no child
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(Options options) {
    if (options.argv.empty()) throw std::runtime_error("ChildProcess: no program");
    // Writing to a child that has ended must not kill the test. Set before the
    // spawn, as children inherit it.
    if (options.pipe_stdin) ::signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const auto close_all = [&] {
      for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    };
    if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
      const int e = errno;
      close_all();
      throw std::runtime_error("ChildProcess: pipe2: " + std::string(std::strerror(e)));
    }

    std::vector<std::string> environment = merged_environment(options.env);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the child's copy only.
    if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
      pid_ = -1;
      close_all();
      throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
    }
    in_ = std::exchange(in[1], -1);
    out_fd_ = std::exchange(out[0], -1);
    err_fd_ = std::exchange(err[0], -1);
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
  }

  ~ChildProcess() { finish(); }

  ChildProcess(ChildProcess&& other) noexcept { take(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      finish();
      take(other);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs a program with the test's own streams to its end, at most `limit`
  // (then it is stopped); true when it exited with status 0.
  static bool run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    ChildProcess child(Options{.argv = std::move(argv)});
    return child.wait_exit(limit) && child.exit_code() == 0;
  }

  // -1 once the child has been reaped (or when there is none).
  pid_t pid() const { return reaped_ ? -1 : pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  // The exit status once reaped; unset while running or when a signal ended it.
  std::optional<int> exit_code() const { return status_; }

  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

  // Writes all of `text` to a piped stdin; stops early once the child has
  // closed it.
  void write_stdin(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Peers that watch their stdin end by themselves when it closes.
  void close_stdin() noexcept { close_fd(in_); }

  void signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }

  // Takes the next line of output (without its '\n'), waiting at most
  // `limit`. On TimedOut or Closed, `line` holds what came of a line.
  LineEnd read_line(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = out_.find('\n')) == std::string::npos) {
      const auto left = until(deadline);
      const Pumped r = left.count() > 0 ? pump(left, false) : Pumped::Nothing;
      if (r == Pumped::Closed || left.count() <= 0) {
        line = std::exchange(out_, {});
        return r == Pumped::Closed ? LineEnd::Closed : LineEnd::TimedOut;
      }
    }
    line = out_.substr(0, end);
    out_.erase(0, end + 1);
    return LineEnd::Line;
  }

  // Reads output until `needle` shows on stdout, stdout closes, or `limit`
  // passes; true when the needle was seen.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      const auto left = until(deadline);
      if (left.count() <= 0 || pump(left, false) == Pumped::Closed) return false;
    }
    return true;
  }

  // Blocks until the child has ended, at most `limit`, reading its output
  // meanwhile and, once it has ended, what it wrote just before; true when it
  // has ended (it is reaped then).
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (reap(false); running(); reap(false)) {
      const auto left = until(deadline);
      if (left.count() <= 0) return false;
      pump(left, true);
    }
    while (pump(std::chrono::milliseconds(100), false) == Pumped::Data) {
    }
    return true;
  }

  // SIGTERM, then SIGKILL when the child has not ended after `grace` (at once
  // for a zero grace); reaps it and closes its stdin. The output read so far
  // stays.
  void stop(std::chrono::milliseconds grace = kGrace) noexcept {
    if (running()) {
      try {
        if (grace.count() > 0) {
          ::kill(pid_, SIGTERM);
          wait_exit(grace);
        }
      } catch (...) {  // only allocation can throw; the kill below still ends it
      }
      if (running()) {
        ::kill(pid_, SIGKILL);
        reap(true);
      }
    }
    close_stdin();
  }

 private:
  enum class Pumped { Data, Nothing, Closed };

  static void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  }

  static std::vector<std::string> merged_environment(const std::vector<std::string>& own) {
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const bool replaced = std::any_of(own.begin(), own.end(),
                                        [&](const std::string& o) { return name_of(o) == name_of(entry); });
      if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), own.begin(), own.end());
    return out;
  }

  // One poll round of at most `limit` over the output pipes (and the child's
  // end when `watch_exit`); reads what is ready.
  Pumped pump(std::chrono::milliseconds limit, bool watch_exit) {
    const bool exit_fd = watch_exit && pidfd_ >= 0 && running();
    if (out_fd_ < 0 && err_fd_ < 0 && !watch_exit) return Pumped::Closed;
    // Without a pidfd the end is noticed by a fresh waitpid after a short step.
    if (watch_exit && !exit_fd) limit = std::min(limit, std::chrono::milliseconds(20));
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {exit_fd ? pidfd_ : -1, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(limit.count())) <= 0) return Pumped::Nothing;
    bool data = false;
    const auto drain = [&data](int& fd, short revents, std::string& into) {
      if (fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        data = true;
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    };
    drain(out_fd_, fds[0].revents, out_);
    drain(err_fd_, fds[1].revents, err_);
    return data ? Pumped::Data : Pumped::Nothing;
  }

  void reap(bool block) noexcept {
    if (!running()) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || r < 0) {  // r < 0: not ours to wait for any more
      reaped_ = true;
      if (r == pid_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
      close_fd(pidfd_);
    }
  }

  void finish() noexcept {
    stop();
    for (int* fd : {&out_fd_, &err_fd_, &pidfd_}) close_fd(*fd);
  }

  void take(ChildProcess& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::exchange(other.in_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  int pidfd_ = -1;  // readable once the child has ended
  std::string out_, err_;
};

}  // namespace corvana::test
