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

#include <signal.h>
#ifdef _WIN32
// winsock2.h ahead of windows.h: the child process support uses sockets.
#include <winsock2.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace corvana::test {

class DeviceSimProcess {
 public:
  // The simulator's signals by their Linux numbers: it runs on Linux also
  // when the test does not.
  static constexpr int kSigUsr1 = 10;
  static constexpr int kSigUsr2 = 12;

  explicit DeviceSimProcess(std::string link, std::vector<std::string> extra_args = {},
                            std::chrono::milliseconds start_timeout = std::chrono::seconds(10))
      : link_(std::move(link)) {
#ifdef _WIN32
    // Under Wine a COM port is a link in the prefix's dosdevices folder: the
    // simulator (a Linux program) makes it there, and the code under test
    // opens the port by its name. The first free one of COM1..COM29 (the
    // names the linker tries) is taken. Free means that the name leads
    // nowhere: an open without access rights (which leaves the line alone)
    // finds no such file. QueryDosDevice would not do: it does not see the
    // links that simulators add. A dangling link, left by a simulator that
    // was killed, is free; the simulator replaces it.
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix) throw std::runtime_error("device simulator: WINEPREFIX is not set (run under scripts/windows/with-wine)");
    std::string sim_link;
    for (int n = 1; n < 30 && sim_link.empty(); ++n) {
      const std::string name = "COM" + std::to_string(n);
      const HANDLE h = ::CreateFileA(("\\\\.\\" + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
      const DWORD code = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) continue;
      sim_link = std::string(prefix) + "/dosdevices/com" + std::to_string(n);
      link_ = name;
    }
    if (sim_link.empty()) throw std::runtime_error("device simulator: no free COM port in COM1..COM29");
#else
    const std::string& sim_link = link_;
#endif
    std::vector<std::string> args{binary(), "--link", sim_link};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    child_ = ChildProcess({.argv = std::move(args), .pipe_stdout = true});
    std::string line;
    child_.read_line(line, start_timeout);
    // A failed start leaves child_ to stop the program.
    if (line.rfind("ready ", 0) != 0) throw std::runtime_error("device simulator did not start: '" + line + "'");
    slave_name_ = line.substr(6);
  }

  DeviceSimProcess(const DeviceSimProcess&) = delete;
  DeviceSimProcess& operator=(const DeviceSimProcess&) = delete;
  // SIGTERM removes the link and exits; a program stuck for 5 s is killed.
  ~DeviceSimProcess() = default;

  const std::string& link() const { return link_; }
  const std::string& slave_name() const { return slave_name_; }
  long pid() const { return child_.pid(); }

  // The device is pulled out: its line closes, the link goes, the program
  // ends. Returns once it has ended (a program still there after 30 s is
  // left to the destructor).
  void unplug() {
    child_.signal(kSigUsr1);
    child_.wait_exit(std::chrono::seconds(30));
  }

  // The device resets: every handle open on its line is hung up, the line
  // and the link stay. False (with `why`) where the system does not allow it
  // (it needs CAP_SYS_ADMIN).
  bool hang_up(std::string& why) {
    child_.signal(kSigUsr2);
    std::string line;
    child_.read_line(line, std::chrono::seconds(10));
    if (line == "hangup ok") return true;
    why = line.empty() ? "no answer from the simulator" : line;
    return false;
  }

  // Blocks until the program has ended by itself (e.g. --unplug-after), at
  // most `timeout`. True when it has.
  bool wait_exit(std::chrono::milliseconds timeout) { return child_.wait_exit(timeout); }

  static std::string binary() {
    if (const char* path = std::getenv("CORVANA_DEVICE_SIM")) return path;
#ifdef _WIN32
    // The simulator is a Linux program: the Linux build's.
    if (const char* linux_build = std::getenv("CORVANA_LINUX_BUILD")) return std::string(linux_build) + "/bin/corvana-device-sim";
    throw std::runtime_error("device simulator: CORVANA_LINUX_BUILD is not set");
#else
    if (const char* dir = std::getenv("CORVANA_BINARY_DIR")) return std::string(dir) + "/bin/corvana-device-sim";
    // Beside the running test program: every executable lands in <build>/bin.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string path(self, static_cast<std::size_t>(n));
      return path.substr(0, path.rfind('/') + 1) + "corvana-device-sim";
    }
    return "corvana-device-sim";
#endif
  }

 private:
  std::string link_;
  std::string slave_name_;
  ChildProcess child_;
};

}  // namespace corvana::test
