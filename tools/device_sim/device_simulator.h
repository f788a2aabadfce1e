#pragma once
// The simulated device's behaviour on the master end of its pseudo-terminal.
//
// Thread contract: single-threaded; run() returns when the device is
// unplugged or a terminating signal arrives (through `signal_fd`).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "sim_options.h"

namespace corvana::sim {

class DeviceSimulator {
 public:
  // `signal_fd` yields one byte per signal: the signal number.
  DeviceSimulator(SimOptions options, PtyPair pty, int signal_fd, std::FILE* log);
  // Returns the exit status.
  int run();

 private:
  using Clock = std::chrono::steady_clock;

  void on_input(const std::uint8_t* data, std::size_t n);
  void on_command(bool probe);
  void start_stream();
  void stop_stream(const char* why);
  void produce_frames(Clock::time_point now);
  bool flush_output();
  std::size_t reader_backlog() const;
  void unplug(const char* why);
  void hang_up();
  void log_line(const std::string& line);
  void log_bytes(const char* what, const std::uint8_t* data, std::size_t n);
  int poll_timeout_ms(Clock::time_point now) const;
  Clock::time_point due_at(long frame) const;
  // The burst edge at or before (`later`: at or after) `t`; `t` itself
  // without bursts.
  Clock::time_point burst_edge(Clock::time_point t, bool later) const;

  SimOptions options_;
  PtyPair pty_;
  int signal_fd_;
  std::FILE* log_;
  Clock::time_point launched_ = Clock::now();

  std::vector<std::uint8_t> rx_;   // command bytes not yet understood
  std::vector<std::uint8_t> out_;  // bytes not yet taken by the pseudo-terminal

  bool streaming_ = false;
  Clock::time_point origin_{};     // when frame 0 of the stream was due
  long frames_sent_ = 0;
  bool held_ = false;
  Clock::time_point held_since_{};
  bool done_ = false;
};

}  // namespace corvana::sim
