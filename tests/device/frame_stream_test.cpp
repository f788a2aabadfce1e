// Cutting a byte stream into frames across reads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "device/frame_encoder.h"
#include "device/frame_stream.h"

namespace corvana {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Three different multiples of i, so that swapped channels or records change the result: 124 gives
// 372, 620 and 868. Larger products wrap to 16 bits.
ChannelWords words_for(int i) {
  return {static_cast<std::uint16_t>(i * 3), static_cast<std::uint16_t>(i * 5), static_cast<std::uint16_t>(i * 7)};
}

// Frames for packets [first, first + count): short and long mixed when the
// range crosses a multiple of 64.
Bytes frames(std::uint16_t first, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    // The cast lets the number wrap, so three frames from 65535 are packets 65535, 0 and 1.
    const auto packet = static_cast<std::uint16_t>(first + i);
    append_frame(out, packet, {words_for(2 * packet), words_for(2 * packet + 1)});
  }
  return out;
}

// One stream takes the reads in order, so bytes left over from one read are joined with the next.
std::vector<PulseSample> feed_all(FrameStream& stream, const std::vector<Bytes>& reads) {
  std::vector<PulseSample> got;
  for (const Bytes& read : reads) stream.feed(read, [&](const PulseSample& s) { got.push_back(s); });
  return got;
}

std::vector<std::int32_t> numbers(const std::vector<PulseSample>& samples) {
  std::vector<std::int32_t> out;
  for (const auto& s : samples) out.push_back(s.sample);
  return out;
}

// Both ends are included. Packet p carries records 2p - 1 and 2p, so packets 1 and 2 are range(1,
// 4).
std::vector<std::int32_t> range(std::int32_t first, std::int32_t last) {
  std::vector<std::int32_t> out;
  for (std::int32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// The frames take 22 + 22 + 30 + 22 = 96 bytes, which makes 97 cuts. Cuts 0 and 96 leave one of
// the two reads empty.
TEST(FrameStream, EverySplitOfTwoReadsGivesTheRecordsOfOneRead) {
  const Bytes stream = frames(62, 4);  // 62 short, 63 short, 64 long, 65 short
  FrameStream whole;
  const auto expected = feed_all(whole, {stream});
  // Pins the numbers first, because comparing two runs alone would miss an error that both make.
  ASSERT_EQ(numbers(expected), range(123, 130));
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameStream split;
    const auto got = feed_all(split, {Bytes(stream.begin(), stream.begin() + cut), Bytes(stream.begin() + cut, stream.end())});
    EXPECT_EQ(got, expected) << "cut at " << cut;
    // The stream ends on a frame boundary, so nothing may be left waiting wherever the cut was.
    EXPECT_TRUE(split.tail().empty()) << "cut at " << cut;
  }
}

TEST(FrameStream, LongFrameWaitsForItsLastBytesAcrossEmptyReads) {
  const Bytes long_frame = frames(64, 1);
  FrameStream stream;
  std::vector<PulseSample> got;
  auto sink = [&](const PulseSample& s) { got.push_back(s); };
  for (std::size_t have : {22, 25, 29}) {  // 22 to 29 bytes: still waiting
    // A new stream for each length, since the parts would otherwise add up to a complete frame.
    FrameStream partial;
    partial.feed(std::span(long_frame).first(have), sink);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(partial.tail().size(), have);
  }
  stream.feed(std::span(long_frame).first(22), sink);
  stream.feed({}, sink);  // a read that returned nothing keeps the tail
  EXPECT_EQ(stream.tail().size(), 22u);
  // The remaining 8 bytes complete packet 64, which gives records 127 and 128.
  stream.feed(std::span(long_frame).subspan(22), sink);
  EXPECT_EQ(numbers(got), range(127, 128));
  EXPECT_TRUE(stream.tail().empty());
}

TEST(FrameStream, GarbageBetweenFramesIsSkipped) {
  auto with = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes g1{'x', 'y'};
  // Its last Q stands right before the next frame's QXS, so the search must get past a start that
  // fails at its second byte.
  const Bytes broken_marker{'Q', 'X', '!', 'Q'};
  // A false start: "QXS" with no end marker where its packet number puts it.
  Bytes false_start{'Q', 'X', 'S', 0x00, 0x05};
  // At 12 bytes it is shorter than a frame, so its end marker is looked for inside packet 2.
  // Skipping a full frame length on failure would lose that packet.
  false_start.resize(12, 0x11);
  // In the last case b[43] is the final byte of packet 2, so records 3 and 4 are lost while packet
  // 3 is still found.
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {"leading garbage", with({g1, frames(1, 2)}), range(1, 4)},
      {"garbage between", with({frames(1, 1), g1, frames(2, 1), broken_marker, frames(3, 1)}), range(1, 6)},
      {"false start marker", with({frames(1, 1), false_start, frames(2, 2)}), range(1, 6)},
      {"frame with a wrong end marker", [] { Bytes b = frames(1, 3); b[22 + 21] = 'F'; return b; }(), {1, 2, 5, 6}},
  };
  for (const auto& c : cases) {
    // In one read, and fed a byte at a time.
    FrameStream one;
    EXPECT_EQ(numbers(feed_all(one, {c.bytes})), c.expected) << c.name;
    FrameStream bytewise;
    std::vector<Bytes> reads;
    for (auto b : c.bytes) reads.push_back({b});
    EXPECT_EQ(numbers(feed_all(bytewise, reads)), c.expected) << c.name << " (byte by byte)";
  }
}

TEST(FrameStream, TailStaysBelowOneLongFrameWhateverArrives) {
  // The fixed seed repeats the same bytes and cuts on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  FrameStream stream;
  std::size_t records = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes read;
    const int kind = static_cast<int>(random() % 3);
    if (kind == 0) {
      read = frames(static_cast<std::uint16_t>(random()), 1 + static_cast<int>(random() % 3));
    } else {
      read.resize(random() % 60);
      // Marker letters mixed with 0x00 and 0xFF often form partial or complete start markers, the
      // input most likely to make the tail grow.
      for (auto& b : read) b = static_cast<std::uint8_t>("QXSE\x00\xFF"[random() % 6]);
    }
    // Cut into read-sized chunks at random points.
    std::size_t at = 0;
    while (at < read.size()) {
      const std::size_t n = std::min<std::size_t>(read.size() - at, 1 + random() % 40);
      stream.feed(std::span(read).subspan(at, n), [&](const PulseSample&) { ++records; });
      // A long frame has 30 bytes, so 29 is the most that can still be waiting.
      ASSERT_LE(stream.tail().size(), 29u);
      at += n;
    }
  }
  // The bound would also hold for a stream that dropped everything, so some records must have come
  // through.
  EXPECT_GT(records, 0u);
}

}  // namespace
}  // namespace corvana
