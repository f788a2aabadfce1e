// Throughput of the frame decoder over back-to-back short and long frames.
//   <build>/bin/bench_frame_decoder
#include <benchmark/benchmark.h>

#include <vector>

#include "device/frame_encoder.h"
#include "device/frame_stream.h"

namespace {

// A whole run of packet numbers: one long frame in every 64, as the device
// sends them, plus a run where every other frame is long.
std::vector<std::uint8_t> make_stream(bool dense_long) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const auto packet = static_cast<std::uint16_t>(dense_long ? (i % 2 ? 64 * (i % 1000) : i | 1) : i);
    const auto v = static_cast<std::uint16_t>(i & 0x3FFF);
    corvana::append_frame(out, packet, {corvana::ChannelWords{v, v, v}, corvana::ChannelWords{v, v, v}});
  }
  return out;
}

void BM_DecodeFrames(benchmark::State& state) {
  const auto bytes = make_stream(state.range(0) != 0);
  const std::span<const std::uint8_t> all(bytes);
  for (auto _ : state) {
    std::size_t pos = 0;
    std::int64_t sum = 0;
    while (pos < all.size()) {
      const auto result = corvana::decode_frame(all, pos);
      const auto* frame = std::get_if<corvana::DecodedFrame>(&result);
      if (!frame) break;
      sum += frame->samples[1].vata;
      pos += frame->length;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeFrames)->Arg(0)->Arg(1)->ArgName("dense_long");

// The reader thread's path: 220-byte reads through the carried tail.
void BM_FrameStream220(benchmark::State& state) {
  const auto bytes = make_stream(false);
  const std::span<const std::uint8_t> all(bytes);
  std::vector<corvana::PulseSample> sink;
  sink.reserve(2 * 65536);
  for (auto _ : state) {
    corvana::FrameStream stream;
    sink.clear();
    for (std::size_t at = 0; at < all.size(); at += 220)
      stream.feed(all.subspan(at, std::min<std::size_t>(220, all.size() - at)),
                  [&](const corvana::PulseSample& s) { sink.push_back(s); });
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_FrameStream220);

}  // namespace

BENCHMARK_MAIN();
