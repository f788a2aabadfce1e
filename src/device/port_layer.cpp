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
  bool hung_up() const override { return port_.hung_up(); }
  void close() override { port_.close(); }
  bool is_open() const override { return port_.is_open(); }
  const std::string& name() const override { return port_.name(); }

 private:
  SerialPort port_;
};

class SystemPortLayer final : public PortLayer {
 public:
  PortOpen open(const std::string& name, SerialPort::Timeout write_timeout) override {
    auto opened = SerialPort::open(name, write_timeout);
    if (auto* error = std::get_if<SerialError>(&opened)) return PortOpen{nullptr, std::move(*error)};
    return PortOpen{std::make_unique<SystemPortHandle>(std::move(std::get<SerialPort>(opened))), std::nullopt};
  }
};

}  // namespace

PortLayer& system_port_layer() {
  static SystemPortLayer layer;
  return layer;
}

}  // namespace corvana
