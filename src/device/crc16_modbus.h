#pragma once
// CRC-16/MODBUS: polynomial 0x8005 reflected (0xA001 shifted right), initial
// value 0xFFFF, input and output reflected, no final XOR. Check value over
// the ASCII digits "123456789": 0x4B37.

#include <cstdint>
#include <span>

namespace corvana {

constexpr std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      const bool carry = (crc & 1U) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (carry) crc ^= 0xA001;
    }
  }
  return crc;
}

}  // namespace corvana
