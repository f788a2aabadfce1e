#pragma once
// The device's answer to the probe command: 10 bytes, "QXS", four bytes
// that are not examined, "QXE".

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvana {

inline constexpr std::size_t kReplySize = 10;

// Judges the complete result of one read: exactly 10 bytes with both markers
// in place. Any device answering in this form is taken; the middle bytes are
// not compared with the chosen serial number.
//
// Whole data frames may come first: a device still streaming from a capture
// ends its stream at the probe, and the frames it sent between the port's
// open (which flushed the line) and its receipt of the probe reach the same
// read. The reply must then end the read; anything else before or after it
// (a cut frame, a stray byte) still rejects the port.
bool reply_accepted(std::span<const std::uint8_t> bytes);

// The reply as the device sends it, with `middle` in the unexamined bytes.
std::array<std::uint8_t, kReplySize> make_discovery_reply(std::array<std::uint8_t, 4> middle);

}  // namespace corvana
