#pragma once
// Decoder of the data frames the device streams during a capture.
//
// A frame is "QXS", a big-endian packet number k, two samples of three
// big-endian channel words (low 14 bits used), then "QXE" at offset 19 (short
// frame, 22 bytes) or, when k is a multiple of 64, at offset 27 (long frame,
// 30 bytes). The samples are numbered 2k-1 and 2k.
//
// Pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "device/pulse_sample.h"

namespace corvana {

inline constexpr std::size_t kShortFrameSize = 22;
inline constexpr std::size_t kLongFrameSize = 30;

constexpr bool is_long_frame(std::uint16_t packet) { return packet % 64 == 0; }
constexpr std::size_t frame_size(std::uint16_t packet) {
  return is_long_frame(packet) ? kLongFrameSize : kShortFrameSize;
}

struct FrameIncomplete {
  friend bool operator==(const FrameIncomplete&, const FrameIncomplete&) = default;
};
struct NotAFrame {
  friend bool operator==(const NotAFrame&, const NotAFrame&) = default;
};
struct DecodedFrame {
  std::size_t length = 0;  // 22 or 30
  std::uint16_t packet = 0;
  std::array<PulseSample, 2> samples{};
  friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

// Incomplete: fewer bytes from `pos` than the frame there needs (the caller
// keeps them for the next read). The length test comes first: fewer than 22
// bytes are incomplete whatever they hold. NotAFrame: no "QXS" at `pos`, or
// no "QXE" where the packet number puts it.
using FrameResult = std::variant<FrameIncomplete, DecodedFrame, NotAFrame>;
FrameResult decode_frame(std::span<const std::uint8_t> buffer, std::size_t pos);

// Where the scan resumes after NotAFrame at `from - 1`: the first "QXS" at or
// after `from`; failing that, a trailing "Q" or "QX" that may be the start of
// a marker completed by the next read; failing that, the buffer's end.
std::size_t next_frame_start(std::span<const std::uint8_t> buffer, std::size_t from);

}  // namespace corvana
