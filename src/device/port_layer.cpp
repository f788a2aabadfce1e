/*
 * Connects the abstract port interfaces to the real SerialPort. A layer opens a port with its
 * fixed wait method and moves it into a heap-allocated handle, which then owns it and forwards
 * each call. Two layers exist for the whole process, one per wait method, and callers get
 * references to them.
 */
#include "device/port_layer.h"

namespace corvana {
namespace {

class SystemPortHandle final : public PortHandle {
 public:
  explicit SystemPortHandle(SerialPort port) : port_(std::move(port)) {}
  std::optional<SerialError> write(std::span<const std::uint8_t> bytes) override { return port_.write(bytes); }
  std::optional<SerialError> set_baud_rate(std::uint32_t baud) override { return port_.set_baud_rate(baud); }
  std::optional<SerialError> set_read_timeout(std::chrono::milliseconds timeout) override {
    return port_.set_read_timeout(timeout);
  }
  SerialRead read(std::span<std::uint8_t> into) override { return port_.read(into); }
  SerialRead read_available(std::span<std::uint8_t> into) override { return port_.read_available(into); }
  bool hung_up() const override { return port_.hung_up(); }
  void close() override { port_.close(); }
  bool is_open() const override { return port_.is_open(); }
  const std::string& name() const override { return port_.name(); }

 private:
  SerialPort port_;
};

class SystemPortLayer final : public PortLayer {
 public:
  explicit SystemPortLayer(SerialWait wait) : wait_(wait) {}
  PortOpen open(const std::string& name, SerialPort::Timeout write_timeout) override {
    auto opened = SerialPort::open(name, write_timeout, wait_);
    // A failed open leaves the handle null and carries the error; success does the reverse, so
    // callers can test either member.
    if (auto* error = std::get_if<SerialError>(&opened)) return PortOpen{nullptr, std::move(*error)};
    return PortOpen{std::make_unique<SystemPortHandle>(std::move(std::get<SerialPort>(opened))), std::nullopt};
  }

 private:
  // Const and the layer's only state, so concurrent open() calls have nothing to race on here.
  const SerialWait wait_;
};

}  // namespace

PortLayer& system_port_layer() { return system_port_layer(serial_wait_for(build_os())); }

PortLayer& system_port_layer(SerialWait wait) {
  // Function-local statics are initialised once even under concurrent first calls, and callers
  // must not delete them.
  static SystemPortLayer poll_layer(SerialWait::Poll);
  static SystemPortLayer select_layer(SerialWait::Select);
  return wait == SerialWait::Select ? select_layer : poll_layer;
}

}  // namespace corvana
