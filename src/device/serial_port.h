#pragma once
// The system's serial port: a move-only handle that owns one open port.
//
// Every open is exclusive: a second handle on the same port, in this process
// or another, is refused with AccessRefused. Two readers of one line would
// split its bytes between them.
//
// A newly opened port is raw (bytes pass unaltered), keeps its input queue
// empty of anything that arrived before the open, and never has its modem
// lines touched. Its line settings are made once, at the open: nothing
// afterwards but the baud rate changes them. read() returns when the
// requested number of bytes has arrived or when the read timeout has passed,
// with whatever arrived; without a read timeout it waits for the full count.
// read_available() waits once and takes what is queued. Writes without a
// write timeout wait until every byte is taken.
//
// Thread contract: one thread does I/O and closes. hung_up() may be called
// from another thread while that thread reads or writes, but never together
// with close() or a move (the owner serialises those).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "device/serial_error.h"
#include "platform/os.h"

namespace corvana {

// How a POSIX port waits for its descriptor to become readable or writable.
// macOS documents that poll() does not support devices (it may answer
// POLLNVAL for a terminal), so MAC waits with select(); LINUX keeps poll().
// select() can only watch descriptors below FD_SETSIZE: a port opened with a
// higher one is refused at the open rather than failing at its first read.
// Windows ports wait inside the system and ignore this.
enum class SerialWait { Poll, Select };
SerialWait serial_wait_for(Os os);

struct SerialRead {
  std::size_t count = 0;                // bytes placed at the start of the buffer
  std::optional<SerialError> error;     // set when the read ended by a failure
};

class SerialPort {
 public:
  using Timeout = std::optional<std::chrono::milliseconds>;

  // Opens `name` (a device path on POSIX, "COM<n>" on Windows), waiting the
  // way this build's platform needs unless told otherwise.
  static std::variant<SerialPort, SerialError> open(const std::string& name, Timeout write_timeout = {},
                                                    SerialWait wait = serial_wait_for(build_os()));

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  std::optional<SerialError> write(std::span<const std::uint8_t> bytes);
  std::optional<SerialError> set_baud_rate(std::uint32_t baud);
  std::optional<SerialError> set_read_timeout(std::chrono::milliseconds timeout);
  SerialRead read(std::span<std::uint8_t> into);
  // One wait, up to the read timeout, for the first byte; then one read of
  // everything queued by then, up to into.size(). A count of 0 without an
  // error: the timeout passed with nothing queued.
  SerialRead read_available(std::span<std::uint8_t> into);

  // True when the system reports the device as gone (hang-up or error),
  // found without reading or writing anything.
  bool hung_up() const;

  void close() noexcept;
  bool is_open() const;
  const std::string& name() const { return name_; }

 private:
  SerialPort() = default;

  std::string name_;
  Timeout read_timeout_;
  Timeout write_timeout_;
#ifdef _WIN32
  bool use_read_timing(bool queued);
  SerialRead read_once(std::span<std::uint8_t> into, bool queued);
  void* handle_ = nullptr;  // HANDLE; INVALID_HANDLE_VALUE is kept as nullptr
  bool reads_queued_ = false;  // the COMMTIMEOUTS in force take what is queued, at once
#else
  int fd_ = -1;
  SerialWait wait_ = SerialWait::Poll;
#endif
};

}  // namespace corvana
