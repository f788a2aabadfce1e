// The serial port layer: on the simulated device's line on every system (a
// COM port under Wine), and on pseudo-terminals the test drives by hand on
// POSIX, where it chooses every byte, stalls the line or runs short of
// descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "device/device_commands.h"
#include "device/discovery_reply.h"
#include "device/serial_port.h"
#include "serial_waits.h"
#include "support/device_sim_process.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include "support/test_pty.h"
#endif

namespace corvana {
namespace {

using namespace std::chrono_literals;
using test::DeviceSimProcess;
using test::TempDir;

class SerialPortTest : public ::testing::TestWithParam<SerialWait> {
 protected:
  SerialPort open_ok(const std::string& name, SerialPort::Timeout write_timeout = {}) {
    auto opened = SerialPort::open(name, write_timeout, GetParam());
    if (auto* error = std::get_if<SerialError>(&opened)) throw std::runtime_error(error->text);
    return std::move(std::get<SerialPort>(opened));
  }

  std::optional<SerialErrorKind> open_failure(const std::string& name) {
    auto opened = SerialPort::open(name, {}, GetParam());
    if (auto* error = std::get_if<SerialError>(&opened)) return error->kind;
    return std::nullopt;
  }

  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Waits, SerialPortTest, test::serial_waits(), test::serial_wait_name);

// ---- On the simulated device's line ----

TEST_P(SerialPortTest, OpenFailuresAreSortedByKind) {
  std::filesystem::path regular = std::filesystem::path(dir.path()) / "not-a-tty";
  std::ofstream(regular) << "x";
  struct Case {
    std::string name;
    SerialErrorKind kind;
  } cases[] = {
#ifdef _WIN32
      {"COM250", SerialErrorKind::Missing},
#else
      {"/nonexistent/ttyUSB9", SerialErrorKind::Missing},
#endif
      {regular.make_preferred().string(), SerialErrorKind::Other},  // a file, not a serial line
  };
  for (const auto& c : cases) EXPECT_EQ(open_failure(c.name), c.kind) << c.name;
}

TEST_P(SerialPortTest, EveryOpenIsExclusiveUntilClosed) {
  DeviceSimProcess device(dir / "ttyUSB0");
  SerialPort first = open_ok(device.link());
  EXPECT_EQ(open_failure(device.link()), SerialErrorKind::AccessRefused);
  SerialPort moved = std::move(first);  // the lock moves with the handle
  EXPECT_EQ(open_failure(device.link()), SerialErrorKind::AccessRefused);
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_NO_THROW(open_ok(device.link()));
}

// The capture's read: one wait for the first byte, then what is queued. A
// device sending a frame every 50 ms wakes each read long before the read
// time-out or a full buffer; a quiet line gives nothing at the time-out.
TEST_P(SerialPortTest, ReadAvailableWaitsForTheFirstByteOnly) {
  DeviceSimProcess device(dir / "ttyUSB0", {"--rate", "20"});
  SerialPort port = open_ok(device.link(), 3s);
  ASSERT_FALSE(port.set_read_timeout(300ms));
  std::array<std::uint8_t, 4096> buffer{};
  auto started = std::chrono::steady_clock::now();
  SerialRead r = port.read_available(buffer);  // the device streams only once started
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  ASSERT_FALSE(port.set_read_timeout(5s));
  ASSERT_FALSE(port.write(kStartCommand));
  std::size_t bytes = 0;
  for (int i = 0; i < 10; ++i) {
    started = std::chrono::steady_clock::now();
    r = port.read_available(buffer);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_GT(r.count, 0u);
    EXPECT_LT(took, 1s) << "read " << i << " waited for more than its first byte";
    bytes += r.count;
  }
  // Ten reads took about ten frames (22 or 30 bytes each), not a buffer's worth.
  EXPECT_LT(bytes, 20u * 30u);
}

// The discovery's read: the 10-byte reply to a probe comes back once the
// read time-out has passed without the 256 bytes asked for; a further read
// finds a quiet line.
TEST_P(SerialPortTest, ReadReturnsWhatArrivedWhenTheTimeoutPasses) {
  DeviceSimProcess device(dir / "ttyUSB0");
  SerialPort port = open_ok(device.link(), 3s);
  ASSERT_FALSE(port.set_read_timeout(300ms));
  ASSERT_FALSE(port.write(kProbeCommand));
  std::array<std::uint8_t, 256> buffer{};
  SerialRead r = port.read(buffer);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.count, kReplySize);
  EXPECT_TRUE(reply_accepted(std::span(buffer).first(r.count)));
  const auto started = std::chrono::steady_clock::now();
  r = port.read(buffer);  // nothing more arrives
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST_P(SerialPortTest, DeviceGoneAfterTheOpen) {
  DeviceSimProcess device(dir / "ttyUSB0");
  SerialPort port = open_ok(device.link(), 1s);
  ASSERT_FALSE(port.set_read_timeout(3s));
  EXPECT_FALSE(port.hung_up());
  device.unplug();
  EXPECT_TRUE(port.hung_up());
  std::array<std::uint8_t, 16> buffer{};
  const SerialRead r = port.read(buffer);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, SerialErrorKind::DeviceGone) << r.error->text;
  const auto w = port.write(std::vector<std::uint8_t>{1});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, SerialErrorKind::DeviceGone) << w->text;
}

TEST_P(SerialPortTest, DeviceGoneDuringARead) {
  DeviceSimProcess device(dir / "ttyUSB0");
  SerialPort port = open_ok(device.link());
  ASSERT_FALSE(port.set_read_timeout(3s));
  std::thread unplug([&] {
    std::this_thread::sleep_for(300ms);
    device.unplug();
  });
  std::array<std::uint8_t, 16> buffer{};
  const SerialRead r = port.read(buffer);
  unplug.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, SerialErrorKind::DeviceGone) << r.error->text;
}

TEST_P(SerialPortTest, ClosedHandleReportsNotOpen) {
  DeviceSimProcess device(dir / "ttyUSB0");
  SerialPort port = open_ok(device.link());
  port.close();
  port.close();  // closing twice is harmless
  std::array<std::uint8_t, 4> buffer{};
  ASSERT_TRUE(port.read(buffer).error);
  EXPECT_EQ(port.read(buffer).error->kind, SerialErrorKind::NotOpen);
  EXPECT_EQ(port.read_available(buffer).error->kind, SerialErrorKind::NotOpen);
  EXPECT_EQ(port.write(buffer)->kind, SerialErrorKind::NotOpen);
  EXPECT_EQ(port.set_baud_rate(115200)->kind, SerialErrorKind::NotOpen);
  EXPECT_EQ(port.set_read_timeout(1s)->kind, SerialErrorKind::NotOpen);
  EXPECT_FALSE(port.hung_up());
}

#ifndef _WIN32
// ---- On pseudo-terminals the test drives by hand (POSIX) ----

using test::TestPty;

TEST(SerialWaitChoice, MacWaitsWithSelectOthersWithPoll) {
  EXPECT_EQ(serial_wait_for(Os::Mac), SerialWait::Select);
  EXPECT_EQ(serial_wait_for(Os::Linux), SerialWait::Poll);
}

TEST_P(SerialPortTest, WritesAndReadsRawBytes) {
  TestPty pty;
  SerialPort port = open_ok(pty.slave_name(), 3s);
  ASSERT_FALSE(port.set_baud_rate(115200));
  // Bytes a terminal would otherwise translate: CR, LF, ^C, ^S, DEL.
  const std::vector<std::uint8_t> special{'\r', '\n', 0x03, 0x13, 0x7F, 0x00, 0xFF};
  ASSERT_FALSE(port.write(special));
  EXPECT_EQ(pty.read(special.size(), 3s), special);
  pty.write(special);
  ASSERT_FALSE(port.set_read_timeout(3s));
  std::array<std::uint8_t, 7> got{};
  const SerialRead r = port.read(got);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + r.count), special);
}

// The capture's read: one wait, then everything queued in one read; the
// read timeout and a vanished device keep their meaning.
TEST_P(SerialPortTest, ReadAvailableTakesAWholeBurstAtOnce) {
  TestPty pty;
  SerialPort port = open_ok(pty.slave_name());
  ASSERT_FALSE(port.set_read_timeout(300ms));
  std::array<std::uint8_t, 4096> buffer{};
  const auto started = std::chrono::steady_clock::now();
  SerialRead r = port.read_available(buffer);  // nothing arrives
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  std::vector<std::uint8_t> burst(1000);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i * 7);
  pty.write(burst);
  std::this_thread::sleep_for(100ms);  // the whole burst is queued
  r = port.read_available(buffer);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + r.count), burst);

  pty.write({9, 8});
  std::array<std::uint8_t, 1> one{};  // a small buffer takes what fits
  r = port.read_available(one);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(one[0], 9);
  r = port.read_available(one);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(one[0], 8);

  pty.close_master();
  r = port.read_available(buffer);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, SerialErrorKind::DeviceGone) << r.error->text;
  port.close();
  EXPECT_EQ(port.read_available(buffer).error->kind, SerialErrorKind::NotOpen);
}

TEST_P(SerialPortTest, BytesFromBeforeTheOpenAreNotDelivered) {
  TestPty pty;
  pty.write({'Q', 'X', 'S', 0, 1});  // meant for an earlier holder of the line
  SerialPort port = open_ok(pty.slave_name());
  ASSERT_FALSE(port.set_read_timeout(100ms));
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(port.read(buffer).count, 0u);
}

TEST_P(SerialPortTest, WriteTimeoutEndsAStalledWrite) {
  TestPty pty;  // nobody reads the master: the line fills up
  SerialPort port = open_ok(pty.slave_name(), 200ms);
  const std::vector<std::uint8_t> big(1 << 20, 0x55);
  const auto error = port.write(big);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, SerialErrorKind::Other) << error->text;
}

// select() cannot watch a descriptor at or past FD_SETSIZE; such a port is
// refused at the open with a clear text instead of failing at every wait.
TEST_P(SerialPortTest, ADescriptorBeyondSelectsRangeIsRefusedOnlyBySelect) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= FD_SETSIZE + 8) GTEST_SKIP() << "descriptor limit too low";
  const rlimit saved = limit;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, FD_SETSIZE + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  TestPty pty;
  std::vector<int> fillers;  // take every descriptor below FD_SETSIZE
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd >= FD_SETSIZE - 1) break;
  }
  auto opened = SerialPort::open(pty.slave_name(), {}, GetParam());
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (GetParam() == SerialWait::Select) {
    auto* error = std::get_if<SerialError>(&opened);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, SerialErrorKind::Other);
    EXPECT_NE(error->text.find("beyond what select() can watch"), std::string::npos) << error->text;
  } else {
    ASSERT_TRUE(std::holds_alternative<SerialPort>(opened));
    SerialPort& port = std::get<SerialPort>(opened);
    ASSERT_FALSE(port.set_read_timeout(2s));
    pty.write({7});
    std::array<std::uint8_t, 1> one{};
    EXPECT_EQ(port.read(one).count, 1u);
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace corvana
