#pragma once
// Runs the simulated pulse device (corvana-device-sim) for a test: spawns it,
// waits until its link exists, and kills and reaps it on destruction.
//
//   DeviceSimProcess device(dir + "/ttyUSB-sim", {"--rate", "500"});
//   ... device.link() is a serial port for the code under test ...
//   device.unplug();   // the device goes away; the link disappears
//
// The program is found through CORVANA_DEVICE_SIM, else
// $CORVANA_BINARY_DIR/bin/corvana-device-sim (set for every test by
// corvana_test), else beside the running program. Tests using it add a dependency on corvana-device-sim.
//
// Thread contract: one thread drives one instance.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace corvana::test {

class DeviceSimProcess {
 public:
  explicit DeviceSimProcess(std::string link, std::vector<std::string> extra_args = {},
                            std::chrono::milliseconds start_timeout = std::chrono::seconds(10))
      : link_(std::move(link)) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    std::vector<std::string> args{binary(), "--link", link_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      ::close(out_);
      throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(rc));
    }
    const std::string line = read_line(start_timeout);
    if (line.rfind("ready ", 0) != 0) {
      stop();
      throw std::runtime_error("device simulator did not start: '" + line + "'");
    }
    slave_name_ = line.substr(6);
  }

  DeviceSimProcess(const DeviceSimProcess&) = delete;
  DeviceSimProcess& operator=(const DeviceSimProcess&) = delete;
  ~DeviceSimProcess() { stop(); }

  const std::string& link() const { return link_; }
  const std::string& slave_name() const { return slave_name_; }
  pid_t pid() const { return pid_; }

  // The device is pulled out: its line closes, the link goes, the program
  // ends. Returns once it has ended.
  void unplug() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGUSR1);
    reap();
  }

  // The device resets: every handle open on its line is hung up, the line
  // and the link stay. False (with `why`) where the system does not allow it
  // (it needs CAP_SYS_ADMIN).
  bool hang_up(std::string& why) {
    ::kill(pid_, SIGUSR2);
    const std::string line = read_line(std::chrono::seconds(10));
    if (line == "hangup ok") return true;
    why = line.empty() ? "no answer from the simulator" : line;
    return false;
  }

  // Blocks until the program has ended by itself (e.g. --unplug-after), at
  // most `timeout`. True when it has.
  bool wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    pollfd p{out_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {  // the pipe reaches end of file when the program ends
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) <= 0) break;
    }
    reap();
    return true;
  }

  static std::string binary() {
    if (const char* path = std::getenv("CORVANA_DEVICE_SIM")) return path;
    if (const char* dir = std::getenv("CORVANA_BINARY_DIR")) return std::string(dir) + "/bin/corvana-device-sim";
    // Beside the running test program: every executable lands in <build>/bin.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string path(self, static_cast<std::size_t>(n));
      return path.substr(0, path.rfind('/') + 1) + "corvana-device-sim";
    }
    return "corvana-device-sim";
  }

 private:
  std::string read_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      const ssize_t n = ::read(out_, &c, 1);
      if (n <= 0 || c == '\n') return line;
      line.push_back(c);
    }
  }

  void reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // SIGTERM removes the link and exits; a program stuck for 5 s is killed.
      if (!wait_exit(std::chrono::seconds(5)) && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap();
      }
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  std::string link_;
  std::string slave_name_;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace corvana::test
