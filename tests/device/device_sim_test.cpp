// The simulated device, driven through the project's serial port layer and
// decoded with the project's decoder: on a pseudo-terminal on POSIX, on a COM
// port under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#ifdef _WIN32
// winsock2.h ahead of windows.h: the child process support uses sockets.
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "device/device_commands.h"
#include "device/discovery_reply.h"
#include "device/frame_stream.h"
#include "device/serial_port.h"
#include "support/device_sim_process.h"
#include "support/temp_dir.h"

namespace corvana {
namespace {

using namespace std::chrono_literals;
using test::DeviceSimProcess;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

SerialPort open_port(const std::string& name) {
  auto opened = SerialPort::open(name, 3000ms);
  if (auto* error = std::get_if<SerialError>(&opened)) throw std::runtime_error(error->text);
  SerialPort port = std::move(std::get<SerialPort>(opened));
  if (port.set_baud_rate(115200) || port.set_read_timeout(1000ms)) throw std::runtime_error("port setup");
  return port;
}

// What one read of up to 256 bytes returns: the discovery exchange's view.
Bytes read_reply(SerialPort& port) {
  std::array<std::uint8_t, 256> buffer{};
  const SerialRead r = port.read(buffer);
  if (r.error) throw std::runtime_error(r.error->text);
  return Bytes(buffer.begin(), buffer.begin() + r.count);
}

// Decodes a stream read by read; the carried tail lives as long as this.
class Capture {
 public:
  explicit Capture(SerialPort& port) : port_(port) {}
  // Reads until `count` more samples arrived or `timeout` passed.
  void read_samples(std::size_t count, std::chrono::seconds timeout = 30s) {
    std::array<std::uint8_t, 220> buffer{};
    const std::size_t target = samples.size() + count;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (samples.size() < target && std::chrono::steady_clock::now() < deadline) {
      const SerialRead r = port_.read(buffer);
      if (r.error) throw std::runtime_error(r.error->text);
      stream_.feed(std::span(buffer).first(r.count), [&](const PulseSample& s) { samples.push_back(s); });
    }
  }
  std::size_t resyncs() const { return stream_.resyncs(); }

  std::vector<PulseSample> samples;

 private:
  SerialPort& port_;
  FrameStream stream_;
};

// Sample numbers run on from `first` without a gap or a repeat.
::testing::AssertionResult contiguous(const std::vector<PulseSample>& samples, std::int32_t first) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].sample != first + static_cast<std::int32_t>(i))
      return ::testing::AssertionFailure() << "sample " << i << " is number " << samples[i].sample << ", expected "
                                           << first + static_cast<std::int32_t>(i);
  }
  return ::testing::AssertionSuccess();
}

std::uint16_t median_vata(std::vector<PulseSample> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end(),
                   [](const PulseSample& a, const PulseSample& b) { return a.vata < b.vata; });
  return samples[samples.size() / 2].vata;
}

TEST(DeviceSim, AnswersTheProbeAndStreamsFramesFromPacketZero) {
  TempDir dir;
  DeviceSimProcess device(dir / "ttyUSB0", {"--rate", "2500"});
  SerialPort port = open_port(device.link());
  ASSERT_FALSE(port.write(kProbeCommand));
  EXPECT_TRUE(reply_accepted(read_reply(port)));

  ASSERT_FALSE(port.write(kStartCommand));
  Capture got(port);
  got.read_samples(4000);
  ASSERT_GE(got.samples.size(), 4000u);
  EXPECT_TRUE(contiguous(got.samples, -1));
  EXPECT_EQ(got.resyncs(), 0u);
  // Low baseline for the first 3000 samples of the stream, then well above.
  const std::vector<PulseSample> low(got.samples.begin(), got.samples.begin() + 3000);
  const std::vector<PulseSample> high(got.samples.begin() + 3000, got.samples.begin() + 4000);
  EXPECT_GT(median_vata(high), median_vata(low) + 3000);
  for (const PulseSample& s : got.samples) ASSERT_LE(std::max({s.vata, s.pitta, s.kapha}), 16383);
}

TEST(DeviceSim, ProbeDuringAStreamLeavesOnlyTheReplyOnTheLine) {
  TempDir dir;
  DeviceSimProcess device(dir / "ttyUSB0");
  SerialPort port = open_port(device.link());
  ASSERT_FALSE(port.write(kStartCommand));
  std::this_thread::sleep_for(500ms);  // unread frames pile up on the line
  ASSERT_FALSE(port.write(kProbeCommand));
  // Give the device time to act on the probe before anything is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reply_accepted(read_reply(port)));
  // The stream has ended: the line stays quiet.
  EXPECT_TRUE(read_reply(port).empty());
}

TEST(DeviceSim, ANewOpenDuringAStreamFindsAQuietLine) {
  TempDir dir;
  DeviceSimProcess device(dir / "ttyUSB0");
  {
    SerialPort capture_port = open_port(device.link());
    ASSERT_FALSE(capture_port.write(kStartCommand));
    std::this_thread::sleep_for(500ms);
  }  // the capture's reader goes; the stream's bytes stay unread
  SerialPort port = open_port(device.link());
  ASSERT_FALSE(port.write(kProbeCommand));
  EXPECT_TRUE(reply_accepted(read_reply(port)));
  EXPECT_TRUE(read_reply(port).empty());
}

TEST(DeviceSim, HoldsItsClockWhileNobodyReadsAndLosesNothing) {
  TempDir dir;
  DeviceSimProcess device(dir / "ttyUSB0", {"--rate", "500"});
  SerialPort port = open_port(device.link());
  ASSERT_FALSE(port.write(kStartCommand));
  const auto started = std::chrono::steady_clock::now();
  Capture got(port);
  got.read_samples(200);
  std::this_thread::sleep_for(1500ms);  // more than the line holds at this rate
  got.read_samples(3000);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(contiguous(got.samples, -1));
  // Never faster than asked: at most 1000 samples a second, plus one burst.
  EXPECT_LE(static_cast<double>(got.samples.size()), 1000.0 * elapsed + 100.0);
}

// --burst-ms N: the frames due in each N ms reach the line as one write, so
// a reader that waits once and takes what is queued gets them together.
TEST(DeviceSim, BurstsCarryTheFramesDueInTheirPeriod) {
  struct Case {
    const char* burst_ms;
    double min_frames_per_read;
    double max_frames_per_read;
  } cases[] = {
      {"0", 0.9, 1.5},    // 250 frames/s frame by frame: about one per read
      {"40", 8.0, 12.0},  // about ten per read
  };
  for (const auto& c : cases) {
    TempDir dir;
    DeviceSimProcess device(dir / "ttyUSB0", {"--rate", "250", "--burst-ms", c.burst_ms});
    SerialPort port = open_port(device.link());
    ASSERT_FALSE(port.write(kStartCommand));
    FrameStream stream;
    std::vector<PulseSample> samples;
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t reads = 0;
    while (samples.size() < 1000) {
      const SerialRead r = port.read_available(buffer);
      ASSERT_FALSE(r.error) << r.error->text;
      if (r.count == 0) continue;
      ++reads;
      stream.feed(std::span(buffer).first(r.count), [&](const PulseSample& s) { samples.push_back(s); });
    }
    EXPECT_TRUE(contiguous(samples, -1)) << c.burst_ms;
    const double frames_per_read = static_cast<double>(samples.size()) / 2.0 / static_cast<double>(reads);
    EXPECT_GE(frames_per_read, c.min_frames_per_read) << "--burst-ms " << c.burst_ms;
    EXPECT_LE(frames_per_read, c.max_frames_per_read) << "--burst-ms " << c.burst_ms;
  }
}

TEST(DeviceSim, GarbageBetweenFramesIsSkippedByTheDecoder) {
  TempDir dir;
  DeviceSimProcess device(dir / "ttyUSB0", {"--rate", "2500", "--garbage-every", "3"});
  SerialPort port = open_port(device.link());
  ASSERT_FALSE(port.write(kStartCommand));
  Capture got(port);
  got.read_samples(1000);
  EXPECT_TRUE(contiguous(got.samples, -1));
  EXPECT_GT(got.resyncs(), 100u);
}

TEST(DeviceSim, FaultInjection) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool reply_accepted;
    std::size_t reply_size;
  } cases[] = {
      {"silent", {"--silent"}, false, 0},
      {"garbage answers", {"--garbage-reply"}, false, 10},
  };
  for (const auto& c : cases) {
    TempDir dir;
    DeviceSimProcess device(dir / "ttyUSB0", c.args);
    SerialPort port = open_port(device.link());
    ASSERT_FALSE(port.write(kProbeCommand)) << c.name;
    const Bytes reply = read_reply(port);
    EXPECT_EQ(reply.size(), c.reply_size) << c.name;
    EXPECT_EQ(reply_accepted(reply), c.reply_accepted) << c.name;
  }
}

TEST(DeviceSim, UnplugClosesTheLineAndRemovesTheLink) {
  TempDir dir;
  DeviceSimProcess device(dir / "ttyUSB0", {"--unplug-after", "0.3"});
  SerialPort port = open_port(device.link());
  std::array<std::uint8_t, 16> buffer{};
  ASSERT_FALSE(port.set_read_timeout(10s));
  const SerialRead r = port.read(buffer);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, SerialErrorKind::DeviceGone);
  EXPECT_TRUE(device.wait_exit(10s));
  // The port's name is gone with the line.
  auto again = SerialPort::open(device.link());
  ASSERT_TRUE(std::holds_alternative<SerialError>(again));
  EXPECT_EQ(std::get<SerialError>(again).kind, SerialErrorKind::Missing) << std::get<SerialError>(again).text;
}

// The line as its last user may leave it: XON/XOFF flow control on in both
// directions, under which the line itself takes 0x11 and 0x13 out of what
// arrives. The settings belong to the line, so they outlast that user's
// handle (the simulator keeps the line open).
void leave_flow_control_on(const std::string& port) {
#ifdef _WIN32
  const std::unique_ptr<void, decltype(&::CloseHandle)> handle(
      ::CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
      &::CloseHandle);
  ASSERT_NE(handle.get(), INVALID_HANDLE_VALUE) << "open " << port << ": " << ::GetLastError();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(::GetCommState(handle.get(), &dcb)) << ::GetLastError();
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  ASSERT_TRUE(::SetCommState(handle.get(), &dcb)) << ::GetLastError();
  DCB now{};
  now.DCBlength = sizeof now;
  ASSERT_TRUE(::GetCommState(handle.get(), &now)) << ::GetLastError();
  ASSERT_TRUE(now.fOutX && now.fInX) << "the port did not take XON/XOFF";
#else
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } line{::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_GE(line.fd, 0) << "open " << port;
  termios tio{};
  ASSERT_EQ(::tcgetattr(line.fd, &tio), 0);
  tio.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(::tcsetattr(line.fd, TCSANOW, &tio), 0);
  ASSERT_EQ(::tcgetattr(line.fd, &tio), 0);
  ASSERT_TRUE((tio.c_iflag & IXON) && (tio.c_iflag & IXOFF)) << "the line did not take XON/XOFF";
#endif
}

// The frames carry every byte value as data: words made of XON (0x11) and
// XOFF (0x13), and of the CR and LF a terminal would translate, arrive as
// sent through a port whose last user left XON/XOFF on. The packet numbers
// 17 and 19 carry 0x11 and 0x13 in the frame headers as well.
TEST(DeviceSim, ControlBytesInTheSamplesArriveIntact) {
  struct Case {
    const char* name;
    std::uint16_t word;
  } cases[] = {
      {"XON XON", 0x1111},
      {"XOFF XOFF", 0x1313},
      {"XON XOFF", 0x1113},
      {"XOFF XON", 0x1311},
      {"CR LF", 0x0D0A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DeviceSimProcess device(dir / "ttyUSB0", {"--rate", "2500", "--sample-value", std::to_string(c.word)});
    ASSERT_NO_FATAL_FAILURE(leave_flow_control_on(device.link()));
    SerialPort port = open_port(device.link());
    ASSERT_FALSE(port.write(kStartCommand));
    Capture got(port);
    got.read_samples(500);
    ASSERT_GE(got.samples.size(), 500u);
    EXPECT_TRUE(contiguous(got.samples, -1));
    EXPECT_EQ(got.resyncs(), 0u);
    const auto altered = std::find_if(got.samples.begin(), got.samples.end(), [&](const PulseSample& s) {
      return s.vata != c.word || s.pitta != c.word || s.kapha != c.word;
    });
    if (altered != got.samples.end())
      ADD_FAILURE() << "sample " << altered->sample << " arrived as " << altered->vata << " " << altered->pitta << " "
                    << altered->kapha << ", sent " << c.word;
  }
}

}  // namespace
}  // namespace corvana
