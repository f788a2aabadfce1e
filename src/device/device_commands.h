#pragma once
// The two commands the linker sends to the pulse device. Each is 14 bytes:
// nine ASCII text bytes, their CRC-16/MODBUS high byte first, then "QXE".
// The device has no stop command; a capture is ended on the linker's side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/crc16_modbus.h"

namespace corvana {

inline constexpr std::size_t kCommandSize = 14;
inline constexpr std::size_t kCommandTextSize = 9;
using DeviceCommand = std::array<std::uint8_t, kCommandSize>;

// Builds a command from its nine text bytes. The high CRC byte comes first,
// the reverse of the order Modbus RTU frames use; the device expects it so.
constexpr DeviceCommand make_device_command(std::string_view text) {
  DeviceCommand command{};
  std::array<std::uint8_t, kCommandTextSize> body{};
  for (std::size_t i = 0; i < kCommandTextSize && i < text.size(); ++i)
    body[i] = static_cast<std::uint8_t>(text[i]);
  for (std::size_t i = 0; i < kCommandTextSize; ++i) command[i] = body[i];
  const std::uint16_t crc = crc16_modbus(body);
  command[9] = static_cast<std::uint8_t>(crc >> 8);
  command[10] = static_cast<std::uint8_t>(crc & 0xFF);
  command[11] = 'Q';
  command[12] = 'X';
  command[13] = 'E';
  return command;
}

// Sent to find the device and to test that it still answers.
inline constexpr DeviceCommand kProbeCommand = make_device_command("QXSSTARTL");
// Sent once per capture; the device answers by streaming data frames.
inline constexpr DeviceCommand kStartCommand = make_device_command("QXSSTARTD");

}  // namespace corvana
