#pragma once
// The device's side of the data frame: builds the bytes the device streams.
// Used by the simulated device, the tests and the benchmarks, so that they
// agree with the decoder on one definition of the frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/frame_decoder.h"

namespace corvana {

// The three channel words of one sample as sent; the top two bits of each
// word are dropped by the receiver.
struct ChannelWords {
  std::uint16_t vata = 0;
  std::uint16_t pitta = 0;
  std::uint16_t kapha = 0;
};

// Appends one frame for `packet` (22 or 30 bytes, by the packet number) to
// `out`. The unexamined bytes are filled with `filler`.
void append_frame(std::vector<std::uint8_t>& out, std::uint16_t packet,
                  const std::array<ChannelWords, 2>& samples, std::uint8_t filler = 0);

}  // namespace corvana
