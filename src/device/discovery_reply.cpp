#include "device/discovery_reply.h"

#include <variant>

#include "device/frame_decoder.h"

namespace corvana {
namespace {

bool is_reply(std::span<const std::uint8_t> bytes) {
  return bytes.size() == kReplySize &&
         bytes[0] == 'Q' && bytes[1] == 'X' && bytes[2] == 'S' &&
         bytes[7] == 'Q' && bytes[8] == 'X' && bytes[9] == 'E';
}

}  // namespace

bool reply_accepted(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  while (bytes.size() - pos > kReplySize) {
    const FrameResult frame = decode_frame(bytes, pos);
    const auto* whole = std::get_if<DecodedFrame>(&frame);
    if (!whole) return false;
    pos += whole->length;
  }
  return is_reply(bytes.subspan(pos));
}

std::array<std::uint8_t, kReplySize> make_discovery_reply(std::array<std::uint8_t, 4> middle) {
  return {'Q', 'X', 'S', middle[0], middle[1], middle[2], middle[3], 'Q', 'X', 'E'};
}

}  // namespace corvana
