/*
 * Writes a frame in the layout decode_frame() reads, sharing frame_size() with it so both agree on
 * which packets are long.
 */
#include "device/frame_encoder.h"

namespace corvana {
namespace {

void append_word(std::vector<std::uint8_t>& out, std::uint16_t word) {
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

}  // namespace

void append_frame(std::vector<std::uint8_t>& out, std::uint16_t packet,
                  const std::array<ChannelWords, 2>& samples, std::uint8_t filler) {
  out.insert(out.end(), {'Q', 'X', 'S'});
  append_word(out, packet);
  for (const ChannelWords& s : samples) {
    append_word(out, s.vata);
    append_word(out, s.pitta);
    append_word(out, s.kapha);
  }
  // The 20 fixed bytes are two 3-byte markers, the 2-byte packet number and 12 bytes of channel
  // words.
  const std::size_t unexamined = frame_size(packet) - 20;  // 2 or 10 bytes
  out.insert(out.end(), unexamined, filler);
  out.insert(out.end(), {'Q', 'X', 'E'});
}

}  // namespace corvana
