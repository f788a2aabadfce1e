#pragma once
// One instant of the three pulse channels, as decoded from a data frame.

#include <cstdint>

namespace corvana {

struct PulseSample {
  std::int32_t sample = 0;   // 2k-1 or 2k for packet number k: -1 to 131070
  std::uint16_t vata = 0;    // channel 1, 0 to 16383
  std::uint16_t pitta = 0;   // channel 2, 0 to 16383
  std::uint16_t kapha = 0;   // channel 3, 0 to 16383

  friend bool operator==(const PulseSample&, const PulseSample&) = default;
};

}  // namespace corvana
