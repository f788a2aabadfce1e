// Device protocol: check bytes, commands, the reply test and the frame decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/crc16_modbus.h"
#include "device/device_commands.h"
#include "device/discovery_reply.h"
#include "device/frame_decoder.h"
#include "device/frame_encoder.h"

namespace corvana {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length comes from the view, so zero bytes survive when the caller gives a length. A plain
// literal ends at its first zero byte.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Crc16Modbus, CatalogueValues) {
  struct Case {
    std::string text;
    std::uint16_t crc;
  } cases[] = {
      {"123456789", 0x4B37},  // the catalogue check value
      {"", 0xFFFF},           // the initial value, untouched
      {"QXSSTARTL", 0x8B2B},
      {"QXSSTARTD", 0x4D2A},
  };
  // The last two values are the check bytes of the probe and start commands, tested here apart
  // from the code that builds the commands.
  for (const auto& c : cases) EXPECT_EQ(crc16_modbus(bytes_of(c.text)), c.crc) << c.text;
}

// The bytes are written out instead of built, so an error in the builder cannot hide. A command is
// nine text bytes, two check bytes and the end marker QXE, 14 in all.
TEST(DeviceCommands, ExactBytesOnTheWire) {
  EXPECT_EQ(kProbeCommand, (DeviceCommand{0x51, 0x58, 0x53, 0x53, 0x54, 0x41, 0x52, 0x54, 0x4C,  //
                                          0x8B, 0x2B, 0x51, 0x58, 0x45}));
  // Differs from the probe in the last text byte, 0x44 for D instead of 0x4C for L, and so in the
  // check bytes.
  EXPECT_EQ(kStartCommand, (DeviceCommand{0x51, 0x58, 0x53, 0x53, 0x54, 0x41, 0x52, 0x54, 0x44,  //
                                          0x4D, 0x2A, 0x51, 0x58, 0x45}));
}

TEST(DeviceCommands, CheckBytesFollowTheTextHighByteFirst) {
  // Nine digits fill the text exactly, so the known value 0x4B37 must appear as 0x4B at offset 9
  // and 0x37 at offset 10.
  const DeviceCommand digits = make_device_command("123456789");
  EXPECT_EQ(digits[9], 0x4B);
  EXPECT_EQ(digits[10], 0x37);
  // Every one-byte change of the text changes the check bytes.
  for (std::size_t i = 0; i < kCommandTextSize; ++i) {
    std::string text = "QXSSTARTL";
    // Flips the lowest bit, so at i = 0 the Q (0x51) becomes P (0x50).
    text[i] = static_cast<char>(text[i] ^ 0x01);
    const DeviceCommand changed = make_device_command(text);
    // One of the two check bytes may stay the same by chance. A CRC detects a single flipped bit,
    // so they cannot both stay.
    EXPECT_TRUE(changed[9] != kProbeCommand[9] || changed[10] != kProbeCommand[10]) << text;
    const std::uint16_t crc = crc16_modbus(bytes_of(text));
    EXPECT_EQ(changed[9], crc >> 8) << text;
    EXPECT_EQ(changed[10], crc & 0xFF) << text;
  }
}

TEST(ReplyTest, JudgesTheWholeRead) {
  // The explicit length is needed because the text holds a zero byte: without it the view would
  // end after five bytes.
  const Bytes valid = bytes_of(std::string_view("QXS\x01\xFF\x00zQXE", 10));
  ASSERT_EQ(valid.size(), 10u);
  EXPECT_TRUE(reply_accepted(valid));
  EXPECT_TRUE(reply_accepted(bytes_of("QXSabcdQXE")));  // middle bytes not examined

  // The length must be exactly 10, so 11, 9 and 0 bytes are refused even where both markers could
  // be found.
  Bytes longer = valid;
  longer.push_back('x');
  EXPECT_FALSE(reply_accepted(longer));
  EXPECT_FALSE(reply_accepted(Bytes(valid.begin(), valid.end() - 1)));
  EXPECT_FALSE(reply_accepted(Bytes{}));
  // Offsets 0 to 2 and 7 to 9 are the two markers. Offsets 3 to 6 are left out because their
  // values do not matter.
  for (std::size_t i : {0, 1, 2, 7, 8, 9}) {
    Bytes wrong = valid;
    wrong[i] = static_cast<std::uint8_t>(wrong[i] + 1);
    EXPECT_FALSE(reply_accepted(wrong)) << "wrong byte at offset " << i;
  }
}

Bytes frame(std::uint16_t packet, std::array<ChannelWords, 2> words = {}) {
  Bytes out;
  append_frame(out, packet, words, 0xAA);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A device still streaming when probed: the frames it sent before it read
// the probe share the reply's read.
TEST(ReplyTest, WholeFramesOfAnEndedStreamMayComeFirst) {
  const Bytes reply = bytes_of("QXS0042QXE");
  const Bytes short_frame = frame(79), long_frame = frame(64);
  const Bytes cut_frame(short_frame.begin() + 1, short_frame.end());
  struct Case {
    const char* what;
    Bytes read;
    bool accepted;
  };
  const Case cases[] = {
      {"one frame, then the reply", joined({short_frame, reply}), true},
      {"a long frame and a short one, then the reply", joined({long_frame, frame(65), reply}), true},
      {"frames without a reply", joined({frame(1), frame(2)}), false},
      {"the reply, then a frame", joined({reply, short_frame}), false},
      {"a frame cut at its start, then the reply", joined({cut_frame, reply}), false},
      {"a frame, a stray byte, then the reply", joined({short_frame, Bytes{'x'}, reply}), false},
      {"a frame, then a reply with a wrong marker", joined({short_frame, bytes_of("QXS0042QXF")}), false},
      {"a frame, then the reply cut short", joined({short_frame, bytes_of("QXS0042QX")}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_accepted(c.read), c.accepted) << c.what;
}

// A packet number divisible by 64 means 30 bytes, any other 22, and the first sample is 2 * packet
// - 1. Packet 65472 is 64 * 1023, so it is long and starts at 130943. Sample numbers outgrow 16
// bits although packet numbers do not.
TEST(FrameDecoder, PacketNumbersDecideLengthAndSampleNumbers) {
  struct Case {
    std::uint16_t packet;
    std::size_t length;
    std::int32_t first;
  } cases[] = {
      {0, 30, -1},          {1, 22, 1},           {63, 22, 125},
      {64, 30, 127},        {65, 22, 129},        {128, 30, 255},
      {65472, 30, 130943},  {65535, 22, 131069},
  };
  for (const auto& c : cases) {
    const Bytes bytes = frame(c.packet);
    ASSERT_EQ(bytes.size(), c.length);
    const auto result = decode_frame(bytes, 0);
    const auto* decoded = std::get_if<DecodedFrame>(&result);
    // Stops here when the result is another alternative, since the lines below dereference the
    // pointer.
    ASSERT_NE(decoded, nullptr) << c.packet;
    EXPECT_EQ(decoded->length, c.length) << c.packet;
    EXPECT_EQ(decoded->packet, c.packet);
    EXPECT_EQ(decoded->samples[0].sample, c.first) << c.packet;
    EXPECT_EQ(decoded->samples[1].sample, c.first + 1) << c.packet;
  }
}

// The mask is 0x3FFF: 0xFFFF becomes 16383, 0xC000 and 0x8000 become 0, 0x4001 becomes 1, and
// 0x1234 passes unchanged.
TEST(FrameDecoder, ChannelWordsKeepTheLow14Bits) {
  const Bytes bytes = frame(5, {ChannelWords{0xFFFF, 0xC000, 0x4001}, ChannelWords{0x3FFF, 0x8000, 0x1234}});
  const auto result = decode_frame(bytes, 0);
  ASSERT_TRUE(std::holds_alternative<DecodedFrame>(result));
  const auto& s = std::get<DecodedFrame>(result).samples;
  EXPECT_EQ(s[0], (PulseSample{9, 16383, 0, 1}));
  EXPECT_EQ(s[1], (PulseSample{10, 16383, 0, 0x1234}));
}

TEST(FrameDecoder, EdgeCasesOfLengthAndMarkers) {
  const Bytes short_frame = frame(7);
  const Bytes long_frame = frame(64);
  // Puts QXE where a short frame would end. The packet number still says 30 bytes, so the decoder
  // must wait and not accept the early marker.
  Bytes long_with_early_end(long_frame.begin(), long_frame.begin() + 22);
  long_with_early_end[19] = 'Q';
  long_with_early_end[20] = 'X';
  long_with_early_end[21] = 'E';
  Bytes late_end = short_frame;
  // The frame grows to 23 bytes and its marker moves to offsets 20 to 22, so the check at offset
  // 19 fails.
  late_end.insert(late_end.begin() + 17, 0x00);  // end marker one byte later
  Bytes bad_start = short_frame;
  bad_start[2] = 'T';
  Bytes bad_end = short_frame;
  bad_end[21] = 'F';

  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t pos;
    // The number is also the index of the alternative in the result variant, so reordering the
    // variant's types breaks this table. Too few bytes count as incomplete even when they cannot
    // start a frame, as with "garbage".
    int expected;  // 0 incomplete, 1 frame, 2 not a frame
  } cases[] = {
      {"21 bytes of a short frame", Bytes(short_frame.begin(), short_frame.end() - 1), 0, 0},
      {"22 bytes of a short frame", short_frame, 0, 1},
      {"fewer than 22 bytes of garbage", bytes_of("garbage"), 0, 0},
      {"long frame, 22 bytes, QXE at 19", long_with_early_end, 0, 0},
      {"long frame, 29 bytes", Bytes(long_frame.begin(), long_frame.end() - 1), 0, 0},
      {"long frame, 30 bytes", long_frame, 0, 1},
      {"end marker one byte late", late_end, 0, 2},
      {"no start marker", bad_start, 0, 2},
      {"wrong end marker", bad_end, 0, 2},
      {"frame after an offset", [&] { Bytes b = bytes_of("xyz"); b.insert(b.end(), short_frame.begin(), short_frame.end()); return b; }(), 3, 1},
      {"position at the end", short_frame, 22, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_frame(c.bytes, c.pos).index(), static_cast<std::size_t>(c.expected)) << c.name;
}

// The search begins at `from`, one past a failed position in several cases, so the same marker is
// not found twice. The result lies between `from` and the size: in "abcdQX" it is 4, which keeps
// QX for the next read, while "QXabcd" gives 6 and keeps nothing.
TEST(FrameDecoder, ResynchronisationPoint) {
  struct Case {
    std::string bytes;
    std::size_t from;
    std::size_t expected;
  } cases[] = {
      {"abcQXSdef", 1, 3},   // next start marker
      {"QXSabcQXS", 1, 6},   // not the one at the failed position
      {"abcdef", 0, 6},      // none: the end
      {"abcdQX", 0, 4},      // a marker may be completing in the next read
      {"abcdeQ", 0, 5},
      {"QXabcd", 1, 6},      // a broken marker is not kept
      {"abc", 3, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(next_frame_start(bytes_of(c.bytes), c.from), c.expected) << c.bytes;
}

}  // namespace
}  // namespace corvana
