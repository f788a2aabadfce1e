/*
 * Finds a serial device by probing candidate ports, tests whether it still answers, and streams
 * its samples from a background thread into a queue. Discover leaves the open handle in `ser` and
 * the start command in `cmd2`; run() picks both up, so a start without them ends at once. A lost
 * device or a finished capture clears the port name and the connected flag, which isConnected then
 * reports. control_mutex_ is taken before ser_mutex_ or comport_mutex_, and the reader takes only
 * the latter two, so it can be joined while control_mutex_ is held.
 */
#include "device/serial_listener.h"

#include "device/discovery_reply.h"
#include "device/frame_stream.h"
#include "device/port_listing.h"
#include "device/read_pace.h"
#include "platform/console.h"
#include "platform/settings.h"
#include "platform/thread_name.h"

namespace corvana {

SerialListener::SerialListener(DataQueue& dataqueue, Os os, std::vector<std::string> candidate_patterns,
                               PortLayer& ports)
    : datastream(dataqueue), os_(os), candidate_patterns_(std::move(candidate_patterns)), ports_(ports) {}

// The reader uses this object's members, and destroying a joinable std::thread terminates the
// program, so it is joined first.
SerialListener::~SerialListener() {
  std::lock_guard lock(control_mutex_);
  stop_reader_locked();
}

std::optional<std::string> SerialListener::getComPort() const {
  std::lock_guard lock(comport_mutex_);
  return comport;
}

void SerialListener::set_comport(std::optional<std::string> name) {
  std::lock_guard lock(comport_mutex_);
  comport = std::move(name);
}

bool SerialListener::holdsOpenPort() const {
  std::lock_guard lock(ser_mutex_);
  return ser && ser->is_open();
}

// Closes the handle but keeps the object, because run() still holds a raw pointer to it.
void SerialListener::close_ser() {
  std::lock_guard lock(ser_mutex_);
  if (ser) ser->close();
}

// The caller must hold control_mutex_ but not ser_mutex_ or comport_mutex_, which the reader may
// need before it can finish. Without a reader the stop flag stays as it was.
void SerialListener::stop_reader_locked() {
  if (!reader_.joinable()) return;
  flg_stopnadicapture = true;
  reader_.join();
}

// ---- Discovery ----

bool SerialListener::probe(PortHandle& port, const DeviceCommand& probe_command, const std::stop_token& stop) {
  // The port calls return an optional error, so a true result here means failure.
  if (port.write(probe_command)) return false;
  if (stop.stop_requested()) return false;
  if (port.set_baud_rate(kBaudRate)) return false;
  if (port.set_read_timeout(kReadTimeout)) return false;
  std::array<std::uint8_t, kReplyReadSize> reply{};
  const SerialRead got = port.read(reply);
  if (got.error) return false;
  // Only the bytes that arrived are judged, not the zero filling behind them.
  return reply_accepted(std::span<const std::uint8_t>(reply.data(), got.count));
}

std::unique_ptr<PortHandle> SerialListener::try_candidate(const std::string& name, const DeviceCommand& probe_command,
                                                          const std::stop_token& stop) {
  // The write time-out keeps a port that takes no bytes from stalling the search.
  PortOpen opened = ports_.open(name, kDiscoveryWriteTimeout);
  if (!opened.port) return nullptr;
  if (!probe(*opened.port, probe_command, stop)) return nullptr;  // the handle closes as it goes
  return std::move(opened.port);
}

std::optional<int> SerialListener::Discover(const DeviceCommand& probe_command, const DeviceCommand& start_command,
                                            std::stop_token stop) {
  console_line("Discovering Device");
  std::lock_guard control(control_mutex_);
  // The reader would otherwise read from a port replaced under it.
  stop_reader_locked();
  {
    // The lock covers only this block: probing can take seconds, and isConnected or holdsOpenPort
    // may need ser_mutex_ meanwhile.
    std::lock_guard lock(ser_mutex_);
    cmd1 = probe_command;
    cmd2 = start_command;
    // Our own exclusive lock on the device's port must not refuse us.
    ser.reset();
  }

  auto found = [&](std::unique_ptr<PortHandle> port, const std::string& name) {
    {
      std::lock_guard lock(ser_mutex_);
      ser = std::move(port);
    }
    set_comport(name);
    isdeviceconnected = true;
  };

  if (os_ == Os::Win) {
    for (int n = 0; n < maxcomportcount && !stop.stop_requested(); ++n) {
      console_line("Trying COM" + std::to_string(n));
      const std::string name = "COM" + std::to_string(n);
      if (auto port = try_candidate(name, probe_command, stop)) {
        console_line("Device connected on COM" + std::to_string(n));
        found(std::move(port), name);
        return n;
      }
    }
  } else {
    for (const std::string& name : list_port_files(candidate_patterns_)) {
      if (stop.stop_requested()) break;
      if (auto port = try_candidate(name, probe_command, stop)) {
        console_line("Device connected as: " + name);
        found(std::move(port), name);
        return 0;
      }
    }
  }
  console_line(stop.stop_requested() ? "Discovery stopped" : "No Device Found");
  isdeviceconnected = false;
  return std::nullopt;
}

// ---- Connection test ----

bool SerialListener::own_port_hung_up(const std::string& name) const {
  std::lock_guard lock(ser_mutex_);
  // The name is compared because a Discover running alongside may have put a different port into
  // `ser` since the caller read the name.
  return ser && ser->is_open() && ser->name() == name && ser->hung_up();
}

std::optional<bool> SerialListener::isConnected() {
  console_line("serlistner: checking the device connection");
  const std::optional<std::string> port_name = getComPort();
  if (!port_name) {
    isdeviceconnected = false;
    console_line("serlistner: COM port is null");
    return false;
  }

  PortOpen opened = ports_.open(*port_name, std::nullopt);
  if (!opened.port) {
    // A failed open that carries no error counts as Other and so gives no value, leaving the
    // connected flag untouched.
    switch (opened.error ? opened.error->kind : SerialErrorKind::Other) {
      case SerialErrorKind::AccessRefused:
        // Our own `ser` holds the port between captures; a hang-up there
        // means the device was unplugged while idle.
        if (own_port_hung_up(*port_name)) {
          isdeviceconnected = false;
          console_line("serlistner: Dev restarted in between");
          return false;
        }
        console_line("serlistner: Unexpected True");
        return isdeviceconnected.load();
      case SerialErrorKind::Missing:
        isdeviceconnected = false;
        console_line("serlistner: Dev is not present");
        return false;
      default:
        return std::nullopt;
    }
  }

  PortHandle& test = *opened.port;
  // The first failing step skips the rest. Silence is not a failure: a read that times out with 0
  // bytes and no error still counts as connected.
  std::optional<SerialError> error = test.write(local_cmd1);
  if (!error) error = test.set_read_timeout(kReadTimeout);
  if (!error) {
    std::array<std::uint8_t, kReplyReadSize> answer{};
    error = test.read(answer).error;  // the bytes themselves are not examined
  }
  test.close();
  if (!error) {
    isdeviceconnected = true;
    console_line("serlistner: dev conn: True");
    return true;
  }
  isdeviceconnected = false;
  if (error->kind == SerialErrorKind::DeviceGone) console_line("serlistner: Dev restarted in between");
  return false;
}

// ---- Capture ----

void SerialListener::startNadiCapture() {
  std::lock_guard control(control_mutex_);
  // The old reader must be joined before the flag is cleared, or it could miss the stop and run
  // on; assigning to a std::thread that is still joinable would also terminate the program.
  stop_reader_locked();
  flg_stopnadicapture = false;
  reader_ = std::thread([this] { run(); });
}

void SerialListener::stopNadiCapture() {
  console_line(std::string("serlistner: stopNadiCapture, flg_stopnadicapture: ") +
               (flg_stopnadicapture ? "true" : "false"));
  {
    std::lock_guard control(control_mutex_);
    // Only the call that turns the flag from false to true joins and forgets the port. A stop with
    // no capture started therefore keeps the name found by Discover, though the connected flag is
    // still cleared below.
    if (!flg_stopnadicapture.exchange(true)) {
      if (reader_.joinable()) reader_.join();
      set_comport(std::nullopt);
    }
  }
  isdeviceconnected = false;
}

// Does not ask the reader to stop. It holds control_mutex_ while waiting, so starts, stops and
// Discover wait too until the reader ends.
void SerialListener::join() {
  std::lock_guard control(control_mutex_);
  if (reader_.joinable()) reader_.join();
}

void SerialListener::run() {
  set_current_thread_name("serial-reader");
  PortHandle* port = nullptr;
  std::optional<DeviceCommand> start;
  {
    std::lock_guard lock(ser_mutex_);
    port = ser.get();
    start = cmd2;
  }
  if (!port || !start) return;

  auto lose_device = [&] {
    console_line("Lost connection with device");
    close_ser();
    set_comport(std::nullopt);
    isdeviceconnected = false;
  };

  if (port->write(*start)) {
    // Nothing will flow; the device must not go on counting as connected.
    lose_device();
    return;
  }
  console_line("Serial Thread Launched");

  // One wait and one read of everything queued per wake-up, one hand-over
  // to the queue; the wake-ups follow the worker's takes (see ReadPace).
  FrameStream frames;
  ReadPace pace;
  std::vector<std::uint8_t> chunk(kCaptureReadSize);
  std::vector<PulseSample> samples;
  // Room for two samples per short frame that fits into a chunk, plus one frame for the remainder,
  // so that push_back seldom has to reallocate.
  samples.reserve(2 * (kCaptureReadSize / kShortFrameSize + 1));
  while (!flg_stopnadicapture) {
    const auto nap = pace.before_wait(std::chrono::steady_clock::now(), datastream.consumer_rhythm());
    if (nap > std::chrono::steady_clock::duration::zero()) {
      std::this_thread::sleep_for(nap);
      // A stop may have come during the nap; checking again saves one more wait on the port.
      if (flg_stopnadicapture) break;
    }
    // No time-out is set in this function: the wait is bounded by the 1000 ms that probe() set on
    // this same handle, which lets the loop look at the stop flag even when the device is silent.
    const SerialRead got = port->read_available(chunk);
    if (got.error) {
      // A read on a closed port counts here too: reading on would only spin.
      lose_device();
      datastream.discard_all();
      break;
    }
    // The last argument is true when the read filled the whole chunk, for example 4096 of 4096
    // bytes, in which case more may still be queued.
    pace.after_read(std::chrono::steady_clock::now(), got.count, got.count == chunk.size());
    samples.clear();
    frames.feed(std::span<const std::uint8_t>(chunk.data(), got.count),
                [&samples](const PulseSample& sample) { samples.push_back(sample); });
    datastream.put_all(samples);
  }
  // Samples not yet taken are dropped so that they cannot show up in a later capture. After a
  // requested stop `ser` stays open, and only the name and the flag are reset.
  datastream.discard_all();
  set_comport(std::nullopt);
  isdeviceconnected = false;
  console_line("Serial Thread Killed");
}

}  // namespace corvana
