/*
 * Decodes one frame at a given position and finds where to resume when none is there.
 * decode_frame() reads the packet number first, because it decides the frame's length and so where
 * the end marker must be. The helpers do no bounds checks and rely on its size tests.
 */
#include "device/frame_decoder.h"

#include <algorithm>

namespace corvana {
namespace {

constexpr std::array<std::uint8_t, 3> kStart{'Q', 'X', 'S'};
constexpr std::array<std::uint8_t, 3> kEnd{'Q', 'X', 'E'};

bool marker_at(std::span<const std::uint8_t> buffer, std::size_t pos,
               const std::array<std::uint8_t, 3>& marker) {
  return buffer[pos] == marker[0] && buffer[pos + 1] == marker[1] && buffer[pos + 2] == marker[2];
}

std::uint16_t word_at(std::span<const std::uint8_t> buffer, std::size_t pos) {
  return static_cast<std::uint16_t>((buffer[pos] << 8) | buffer[pos + 1]);
}

std::uint16_t channel_at(std::span<const std::uint8_t> buffer, std::size_t pos) {
  // Clears the top two bits, so 0xC001 reads as 1.
  return static_cast<std::uint16_t>(word_at(buffer, pos) & 0x3FFF);
}

}  // namespace

FrameResult decode_frame(std::span<const std::uint8_t> buffer, std::size_t pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > buffer.size() || buffer.size() - pos < kShortFrameSize) return FrameIncomplete{};
  if (!marker_at(buffer, pos, kStart)) return NotAFrame{};
  const std::uint16_t packet = word_at(buffer, pos + 3);
  const std::size_t length = frame_size(packet);
  if (buffer.size() - pos < length) return FrameIncomplete{};
  if (!marker_at(buffer, pos + length - 3, kEnd)) return NotAFrame{};

  DecodedFrame frame;
  frame.length = length;
  frame.packet = packet;
  // Widened because packet 65535 gives 131070, beyond 16 bits; packet 0 gives samples -1 and 0.
  const std::int32_t second = 2 * static_cast<std::int32_t>(packet);
  for (std::size_t i = 0; i < 2; ++i) {
    // Samples start at offsets 5 and 11, after the marker and packet number.
    const std::size_t at = pos + 5 + 6 * i;
    frame.samples[i] = PulseSample{second - 1 + static_cast<std::int32_t>(i), channel_at(buffer, at),
                                   channel_at(buffer, at + 2), channel_at(buffer, at + 4)};
  }
  return frame;
}

std::size_t next_frame_start(std::span<const std::uint8_t> buffer, std::size_t from) {
  const std::size_t n = buffer.size();
  if (from >= n) return n;
  const auto found = std::search(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(),
                                 kStart.begin(), kStart.end());
  if (found != buffer.end()) return static_cast<std::size_t>(found - buffer.begin());
  // Keeping a trailing "QX" or "Q" lets a marker split across two reads still be found.
  if (n - from >= 2 && buffer[n - 2] == 'Q' && buffer[n - 1] == 'X') return n - 2;
  if (buffer[n - 1] == 'Q') return n - 1;
  return n;
}

}  // namespace corvana
