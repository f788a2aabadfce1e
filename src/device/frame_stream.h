#pragma once
// Cuts the byte stream of a capture into frames across reads: the bytes of
// one read are scanned after the unconsumed tail of the previous one.
//
// Bytes that do not form a frame are skipped up to the next "QXS"; records
// come only from frames whose start and end markers both match. The tail is
// kept only for an incomplete frame (or a partial start marker), so it never
// exceeds 29 bytes.
//
// Thread contract: one thread at a time (the reader thread owns one).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/frame_decoder.h"
#include "device/pulse_sample.h"

namespace corvana {

class FrameStream {
 public:
  // Scans the tail followed by `bytes` and calls `on_sample` for the first,
  // then the second sample of every frame, in stream order. An empty read
  // leaves the tail as it was. Returns the number of frames found.
  template <class OnSample>
  std::size_t feed(std::span<const std::uint8_t> bytes, OnSample&& on_sample) {
    if (bytes.empty()) return 0;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const std::span<const std::uint8_t> all(buffer_);
    std::size_t pos = 0;
    std::size_t frames = 0;
    while (pos < all.size()) {
      const FrameResult result = decode_frame(all, pos);
      if (const auto* frame = std::get_if<DecodedFrame>(&result)) {
        on_sample(frame->samples[0]);
        on_sample(frame->samples[1]);
        pos += frame->length;
        ++frames;
      } else if (std::holds_alternative<NotAFrame>(result)) {
        ++skipped_;
        pos = next_frame_start(all, pos + 1);
      } else {
        break;  // incomplete: keep the rest for the next read
      }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
    return frames;
  }

  std::span<const std::uint8_t> tail() const { return buffer_; }
  // How many times the scan met bytes that were not a frame.
  std::size_t resyncs() const { return skipped_; }

 private:
  std::vector<std::uint8_t> buffer_;  // between feeds: the carried tail
  std::size_t skipped_ = 0;
};

}  // namespace corvana
