#pragma once
// The seam between the serial listener and the ports it opens. The system's
// layer hands out SerialPort handles; tests of platform logic that cannot run
// here (COM names) supply a layer of their own.
//
// Thread contract: open() may be called from any thread; each handle it
// returns follows SerialPort's contract.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/serial_error.h"
#include "device/serial_port.h"

namespace corvana {

class PortHandle {
 public:
  virtual ~PortHandle() = default;
  virtual std::optional<SerialError> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::optional<SerialError> set_baud_rate(std::uint32_t baud) = 0;
  virtual std::optional<SerialError> set_read_timeout(std::chrono::milliseconds timeout) = 0;
  virtual SerialRead read(std::span<std::uint8_t> into) = 0;
  virtual SerialRead read_available(std::span<std::uint8_t> into) = 0;
  virtual bool hung_up() const = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual const std::string& name() const = 0;
};

struct PortOpen {
  std::unique_ptr<PortHandle> port;  // set on success
  std::optional<SerialError> error;  // set on failure
};

class PortLayer {
 public:
  virtual ~PortLayer() = default;
  virtual PortOpen open(const std::string& name, SerialPort::Timeout write_timeout) = 0;
};

// The process's real serial ports, waiting as this build's platform needs.
PortLayer& system_port_layer();
// The real ports with the given wait: tests run both waits on this machine.
PortLayer& system_port_layer(SerialWait wait);

}  // namespace corvana
