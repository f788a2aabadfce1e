#pragma once
// SerialListener: the linker's link to the pulse device. It finds the
// device among the platform's ports (Discover), tests whether the known port
// still answers (isConnected), and during a capture runs a reader thread
// that sends the start command and puts two PulseSample records per data
// frame onto the data queue.
//
// Thread contract: every public member may be called from any thread (the
// main thread, socket handler threads, the capture worker). Discover,
// startNadiCapture, stopNadiCapture and join are serialised with each other;
// isConnected and getComPort run alongside them. The flags are atomic and
// may be read or written anywhere. The reader thread is owned by the
// listener and joined by stopNadiCapture, join, a later start or Discover,
// and the destructor.
//
// Decisions that go beyond the plain protocol:
// - Every open is exclusive. While `ser` holds the device's port, the
//   connection test's own open is refused and answers with the last known
//   state ("serlistner: Unexpected True"), unless `ser` shows a hang-up, in
//   which case the device counts as gone.
// - One reader at a time: a second start, and Discover (which needs the
//   port), stop and join a running reader first.
// - A port that Discover opened but that gave no valid reply is closed at
//   once rather than kept, so that no unrelated port stays locked.
// - A failed start-command write counts as a lost device.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "device/data_queue.h"
#include "device/device_commands.h"
#include "device/port_layer.h"
#include "platform/os.h"

namespace corvana {

class SerialListener {
 public:
  // Candidates: on WIN "COM0" to "COM<maxcomportcount-1>" through `ports`;
  // on MAC and LINUX the files matching `candidate_patterns` (glob).
  SerialListener(DataQueue& dataqueue, Os os, std::vector<std::string> candidate_patterns,
                 PortLayer& ports = system_port_layer());
  ~SerialListener();

  SerialListener(const SerialListener&) = delete;
  SerialListener& operator=(const SerialListener&) = delete;

  // Searches the candidates with `cmd1` (probe) and keeps `cmd2` (start)
  // for the reader. Result: on WIN the port number n of "COM<n>" (0 is a
  // success); on MAC and LINUX 0; no value when no port answered.
  // A stop request ends the search before the next port and between a
  // probe's write and its read, so a teardown waits for at most one read
  // (or one blocked write), never for the whole list; it finds nothing.
  std::optional<int> Discover(const DeviceCommand& cmd1, const DeviceCommand& cmd2,
                              std::stop_token stop = {});

  // The connection test on the known port: true, false, the last known
  // state (port held elsewhere), or no value (an open failure of no known
  // kind). No value is not false: callers treat it as a present device.
  std::optional<bool> isConnected();

  std::optional<std::string> getComPort() const;

  void startNadiCapture();
  void stopNadiCapture();
  // Waits for the current reader thread; at once when there is none.
  void join();

  // Whether `ser` is open (on the device's port after a successful Discover).
  bool holdsOpenPort() const;

  const int maxcomportcount = 30;
  std::atomic<bool> isdeviceconnected{false};
  DataQueue& datastream;
  // Inverted: true while no capture runs or once a stop is requested.
  std::atomic<bool> flg_stopnadicapture{true};
  const DeviceCommand local_cmd1 = kProbeCommand;

  static constexpr std::uint32_t kBaudRate = 115200;
  static constexpr std::chrono::milliseconds kReadTimeout{1000};
  static constexpr std::chrono::milliseconds kDiscoveryWriteTimeout{3000};
  static constexpr std::size_t kReplyReadSize = 256;
  // One read takes everything a burst brought (at 500 samples/s a second's
  // frames are about 5.5 KiB).
  static constexpr std::size_t kCaptureReadSize = 4096;

 private:
  void run();
  bool probe(PortHandle& port, const DeviceCommand& cmd1, const std::stop_token& stop);
  std::unique_ptr<PortHandle> try_candidate(const std::string& name, const DeviceCommand& cmd1,
                                            const std::stop_token& stop);
  void stop_reader_locked();
  bool own_port_hung_up(const std::string& name) const;
  void set_comport(std::optional<std::string> name);
  void close_ser();

  const Os os_;
  const std::vector<std::string> candidate_patterns_;
  PortLayer& ports_;

  mutable std::mutex comport_mutex_;
  std::optional<std::string> comport;  // guarded by comport_mutex_

  // Serialises Discover, the starts, stops and joins.
  std::mutex control_mutex_;
  std::thread reader_;  // guarded by control_mutex_

  // Guards replacing and closing `ser`, and looking at it from other threads.
  // The reader uses `ser` without it: nothing else replaces or closes `ser`
  // while a reader runs.
  mutable std::mutex ser_mutex_;
  std::unique_ptr<PortHandle> ser;
  std::optional<DeviceCommand> cmd1;
  std::optional<DeviceCommand> cmd2;
};

}  // namespace corvana
