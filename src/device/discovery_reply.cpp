/*
 * Checks and builds the device's fixed-form probe reply.
 */
#include "device/discovery_reply.h"

namespace corvana {

bool reply_accepted(std::span<const std::uint8_t> bytes) {
  // The size test must stay first: it short-circuits the indexing below for shorter reads.
  return bytes.size() == kReplySize &&
         bytes[0] == 'Q' && bytes[1] == 'X' && bytes[2] == 'S' &&
         bytes[7] == 'Q' && bytes[8] == 'X' && bytes[9] == 'E';
}

std::array<std::uint8_t, kReplySize> make_discovery_reply(std::array<std::uint8_t, 4> middle) {
  return {'Q', 'X', 'S', middle[0], middle[1], middle[2], middle[3], 'Q', 'X', 'E'};
}

}  // namespace corvana
