// libFuzzer target: the frame decoder and the stream scan over any bytes.
//
// Checks, besides memory safety: every decoded frame is well formed; the
// carried tail never exceeds 29 bytes; and the records do not depend on how
// the bytes were cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "device/discovery_reply.h"
#include "device/frame_decoder.h"
#include "device/frame_stream.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_frame(std::span<const std::uint8_t> bytes, std::size_t pos, const corvana::DecodedFrame& f) {
  check(f.length == corvana::frame_size(f.packet));
  check(bytes.size() - pos >= f.length);
  check(f.packet == ((bytes[pos + 3] << 8) | bytes[pos + 4]));
  check(f.samples[0].sample == 2 * static_cast<std::int32_t>(f.packet) - 1);
  check(f.samples[1].sample == f.samples[0].sample + 1);
  for (const auto& s : f.samples) check(s.vata <= 16383 && s.pitta <= 16383 && s.kapha <= 16383);
}

std::vector<corvana::PulseSample> scan(std::span<const std::uint8_t> bytes, std::size_t chunk) {
  corvana::FrameStream stream;
  std::vector<corvana::PulseSample> out;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    stream.feed(bytes.subspan(at, n), [&](const corvana::PulseSample& s) { out.push_back(s); });
    check(stream.tail().size() <= 29);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the read size; the rest is the line.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  for (std::size_t pos = 0; pos <= bytes.size(); ++pos) {
    const auto result = corvana::decode_frame(bytes, pos);
    if (const auto* frame = std::get_if<corvana::DecodedFrame>(&result)) check_frame(bytes, pos, *frame);
    if (std::holds_alternative<corvana::FrameIncomplete>(result)) check(bytes.size() - pos < 30);
    const std::size_t next = corvana::next_frame_start(bytes, pos);
    check(next >= pos || pos >= bytes.size());
    check(next <= bytes.size());
  }
  (void)corvana::reply_accepted(bytes);

  check(scan(bytes, bytes.size() + 1) == scan(bytes, chunk));
  return 0;
}
