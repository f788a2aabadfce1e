// SerialListener against the simulated device (on pseudo-terminals on POSIX,
// on COM ports under Wine, where the listener tries COM0..COM29 by name),
// and its WIN port naming through a port layer of the test's own.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stop_token>
#include <thread>

#include "device/discovery_reply.h"
#include "device/frame_encoder.h"
#include "device/serial_listener.h"
#include "serial_waits.h"
#include "support/console_capture.h"
#include "support/device_sim_process.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>

#include "support/test_pty.h"
#endif

namespace corvana {
namespace {

using namespace std::chrono_literals;
using test::ConsoleCapture;
using test::DeviceSimProcess;
using test::TempDir;

// `expected` occur in `lines` in this order (other lines may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Index of the next expected line. One output line advances it by at most one, so a text listed
  // twice needs two matching lines. An empty list succeeds.
  std::size_t at = 0;
  for (const std::string& line : lines)
    if (at < expected.size() && line == expected[at]) ++at;
  if (at == expected.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& l : lines) all += "\n  " + l;
  // `at` is below the size here, so it names the first expected line that was not found after its
  // predecessors.
  return ::testing::AssertionFailure() << "missing \"" << expected[at] << "\" in:" << all;
}

// Compares whole lines. Tests use it to show that a line is absent or not repeated, which in_order
// cannot do.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Plays the capture worker: takes records off the queue as they come.
class Drain {
 public:
  // Taking starts at construction, so a test creates the Drain before the capture if the queue is
  // not to fill up.
  explicit Drain(DataQueue& queue) : queue_(queue), thread_([this] { loop(); }) {}
  // Joins on an early return from a failed ASSERT too. Destroying a thread that is still joinable
  // would end the whole test program.
  ~Drain() { finish(); }
  // May be called twice, as by a test and then by the destructor, because the second call finds
  // nothing to join. Records still on the queue at that moment are not collected.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `n` records have been taken (at most 30 s).
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, so records that arrived before the call count too.
    // The result is false on a time-out, and more than n records may be there because whole
    // batches are added.
    return grew_.wait_for(lock, 30s, [&] { return taken_.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can examine it while the thread goes on
  // adding records.
  std::vector<PulseSample> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  void loop() {
    std::vector<PulseSample> batch;
    while (!stop_) {
      // The wait is short so that stop_ is looked at again even when no data comes. An unlimited
      // wait could leave finish() hanging in its join.
      if (!queue_.wait_for_data(50ms)) continue;
      batch.clear();
      queue_.take_up_to(1000, batch);
      // Locked only after the batch has left the queue, so a test calling wait_for or taken is
      // held up by the copy and not by the wait for data.
      std::lock_guard lock(mutex_);
      taken_.insert(taken_.end(), batch.begin(), batch.end());
      grew_.notify_all();
    }
  }
  // The queue belongs to the fixture and must outlive the thread that reads it through this
  // reference.
  DataQueue& queue_;
  // Atomic because the test's thread sets it while the loop reads it without holding mutex_.
  std::atomic<bool> stop_{false};
  // Guards taken_, which the loop fills and the test's thread reads.
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<PulseSample> taken_;
  // Declared last because members are initialised in declaration order: the loop starts at once
  // and uses the members above.
  std::thread thread_;
};

::testing::AssertionResult contiguous_from(const std::vector<PulseSample>& samples, std::int32_t first) {
  // Record i must have number first + i, so a gap, a duplicate or a swap fails at the first place
  // it shows. From -1 the numbers run -1, 0, 1 and so on. No records at all also pass, so callers
  // wait for some first.
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (samples[i].sample != first + static_cast<std::int32_t>(i))
      return ::testing::AssertionFailure() << "record " << i << " has number " << samples[i].sample;
  return ::testing::AssertionSuccess();
}

// Waits for the reader thread to end by itself, at most `timeout`.
bool reader_ends(SerialListener& listener, std::chrono::seconds timeout = 30s) {
  // join() has no time limit of its own, so it runs on a second thread and the future is what gets
  // timed.
  auto joined = std::async(std::launch::async, [&] { listener.join(); });
  return joined.wait_for(timeout) == std::future_status::ready;
}

// What Discover() answers for the device on `port`, and the line it writes
// then: on WIN the port's COM number, elsewhere 0 and the port's path.
std::optional<int> found_as(const std::string& port) {
#ifdef _WIN32
  // Drops the letters COM, so "COM7" gives 7.
  return std::stoi(port.substr(3));
#else
  (void)port;
  // Zero is a found device here, so callers must ask whether the optional holds a value and not
  // whether the number is nonzero.
  return 0;
#endif
}

std::string connected_line(const std::string& port) {
#ifdef _WIN32
  return "Device connected on " + port;
#else
  return "Device connected as: " + port;
#endif
}

// Every test runs on the real ports, with both waits on POSIX.
class SerialListenerTest : public ::testing::TestWithParam<SerialWait> {
 protected:
  // On WIN the listener tries COM0..COM29 by name whatever it is given, as
  // the linker does there.
  std::unique_ptr<SerialListener> make_listener(std::vector<std::string> patterns, Os os = Os::Linux) {
    // Overrides the caller's system on a Windows build, so the patterns and the Os a test passes
    // matter on POSIX only.
    if (build_os() == Os::Win) {
      os = Os::Win;
      patterns.clear();
    }
    // The listener fills the fixture's queue, which is where the tests look for records. The test
    // parameter selects the wait used by the port layer.
    return std::make_unique<SerialListener>(queue, os, std::move(patterns), system_port_layer(GetParam()));
  }
  // Holds the links of the simulated devices. As a fixture member it outlives the devices and
  // listeners that a test body creates.
  TempDir dir;
  DataQueue queue;
};

// Runs each TEST_P of this file once per wait, including those that use ComPorts and never touch
// the real port layer.
INSTANTIATE_TEST_SUITE_P(Waits, SerialListenerTest, test::serial_waits(), test::serial_wait_name);

// ---- Discovery ----

TEST_P(SerialListenerTest, DiscoveryPassesASilentAndAGarbageCandidate) {
  DeviceSimProcess silent(dir / "ttyUSB-a", {"--silent"});
  DeviceSimProcess garbage(dir / "ttyUSB-b", {"--garbage-reply"});
  DeviceSimProcess device(dir / "ttyUSB-c");
  // The real device is listed last, after one port that says nothing and one that sends a wrong
  // reply.
  auto listener = make_listener({silent.link(), garbage.link(), device.link()}, Os::Mac);
  ConsoleCapture console;
  EXPECT_EQ(listener->Discover(kProbeCommand, kStartCommand), found_as(device.link()));
  EXPECT_TRUE(in_order(console.lines(), {"Discovering Device", connected_line(device.link())}));
  EXPECT_EQ(listener->getComPort(), device.link());
  EXPECT_TRUE(listener->isdeviceconnected);
  EXPECT_TRUE(listener->holdsOpenPort());
  // The rejected candidates were let go: nobody holds them now.
  for (const auto* other : {&silent, &garbage}) EXPECT_TRUE(std::holds_alternative<SerialPort>(SerialPort::open(other->link())));
}

// A teardown must not wait for a whole search: five silent ports take about
// five seconds, a stop ends the search within one read.
TEST_P(SerialListenerTest, AStopEndsDiscoveryWithinOneRead) {
  // Held by pointer so that the simulated devices stay in place, and alive, while the vector
  // grows.
  std::vector<std::unique_ptr<DeviceSimProcess>> silent;
  std::vector<std::string> links;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<DeviceSimProcess>(dir / ("ttyUSB-" + std::to_string(i)),
                                                        std::vector<std::string>{"--silent"}));
    links.push_back(silent.back()->link());
  }
  auto listener = make_listener(links);
  std::stop_source stop;
  ConsoleCapture console;
  const auto started = std::chrono::steady_clock::now();
  // Discover blocks this thread, so the stop has to come from another one. After 300 ms the search
  // should still be busy with its first silent port.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  // The return value is the same as when no device is found. Only the console line tells the two
  // apart.
  EXPECT_EQ(listener->Discover(kProbeCommand, kStartCommand, stop.get_token()), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  // The limit leaves room for one read of a second plus delays, and lies well below the five
  // seconds of a full search.
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(in_order(console.lines(), {"Discovering Device", "Discovery stopped"}));
  EXPECT_FALSE(listener->isdeviceconnected);
  EXPECT_FALSE(listener->holdsOpenPort());
}

TEST_P(SerialListenerTest, NoDeviceFoundKeepsTheLastPortName) {
  auto device = std::make_unique<DeviceSimProcess>(dir / "ttyUSB0");
  const std::string port = device->link();
  auto listener = make_listener({dir / "ttyUSB*", dir / "ttyACM*"});
  // This first success sets the port name that the failed search below must leave alone.
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand).has_value());
  device->unplug();  // no candidate is left

  ConsoleCapture console;
  EXPECT_EQ(listener->Discover(kProbeCommand, kStartCommand), std::nullopt);
  EXPECT_TRUE(in_order(console.lines(), {"Discovering Device", "No Device Found"}));
  EXPECT_FALSE(listener->isdeviceconnected);
  // The flag goes to false but the name stays, so a later connection test still knows which port
  // to try.
  EXPECT_EQ(listener->getComPort(), port);
  EXPECT_FALSE(listener->holdsOpenPort());
}

// A port layer of COM names: some missing, some silent, one the device.
class ComPorts final : public PortLayer {
 public:
  // The map gives the ports that exist and whether each answers the probe. A name that is not in
  // it fails to open as missing.
  explicit ComPorts(std::map<std::string, bool> present) : present_(std::move(present)) {}
  PortOpen open(const std::string& name, SerialPort::Timeout write_timeout) override {
    // Recorded before the checks, so failed opens count as tries too. This is what lets a test
    // expect 30 tries with one port present.
    opened.push_back(name);
    if (!present_.count(name)) return {nullptr, SerialError{SerialErrorKind::Missing, name + " missing"}};
    // Requires a write timeout of 3 seconds. With another value the open fails, the device is not
    // found, and the test shows it.
    if (write_timeout != std::optional(3000ms)) return {nullptr, SerialError{SerialErrorKind::Other, "no write timeout"}};
    // Indexing is fine here because the name is known to be present. On a missing name it would
    // insert an entry and make the port exist from then on.
    return {std::make_unique<Handle>(name, present_[name]), std::nullopt};
  }
  std::vector<std::string> opened;

 private:
  class Handle final : public PortHandle {
   public:
    Handle(std::string name, bool answers) : name_(std::move(name)), answers_(answers) {}
    std::optional<SerialError> write(std::span<const std::uint8_t> bytes) override {
      // The four-iterator form compares the lengths as well. The flag follows the latest write, so
      // another command after the probe turns it off again.
      probed_ = std::equal(bytes.begin(), bytes.end(), kProbeCommand.begin(), kProbeCommand.end());
      return std::nullopt;
    }
    std::optional<SerialError> set_baud_rate(std::uint32_t baud) override {
      baud_ok_ = baud == 115200;
      return std::nullopt;
    }
    std::optional<SerialError> set_read_timeout(std::chrono::milliseconds t) override {
      timeout_ok_ = t == 1000ms;
      return std::nullopt;
    }
    SerialRead read(std::span<std::uint8_t> into) override {
      // The port answers only after the exact probe, 115200 baud and a read timeout of one second,
      // and only into a 256-byte buffer. Otherwise the read gives no bytes and no error, like a
      // silent port, so a skipped setup step shows up as a device not found.
      if (!(answers_ && probed_ && baud_ok_ && timeout_ok_) || into.size() != 256) return {};
      const auto reply = make_discovery_reply({'0', '0', '0', '1'});
      std::copy(reply.begin(), reply.end(), into.begin());
      return {reply.size(), std::nullopt};
    }
    // Delivers nothing, since the tests with this layer do not start a capture.
    SerialRead read_available(std::span<std::uint8_t>) override { return {}; }
    bool hung_up() const override { return false; }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }
    const std::string& name() const override { return name_; }

   private:
    std::string name_;
    bool answers_;
    bool probed_ = false, baud_ok_ = false, timeout_ok_ = false, open_ = true;
  };
  std::map<std::string, bool> present_;
};

// Names are tried upwards from COM0 until one answers, so the tries are the found number plus one:
// COM7 takes 8. Without an answer all 30 names are used. In the second case COM1 opens but stays
// silent, and the search must go on past it.
TEST_P(SerialListenerTest, WinTriesComNamesInOrderAndCom0CountsAsFound) {
  struct Case {
    std::map<std::string, bool> ports;  // name -> answers the probe
    std::optional<int> result;
    std::size_t tried;
  } cases[] = {
      {{{"COM0", true}}, 0, 1},
      {{{"COM1", false}, {"COM7", true}}, 7, 8},
      {{{"COM3", false}}, std::nullopt, 30},
  };
  for (const auto& c : cases) {
    ComPorts ports(c.ports);
    // Os::Win is given directly together with the test's own ports, so the COM naming is tested on
    // POSIX builds as well.
    SerialListener listener(queue, Os::Win, {}, ports);
    ConsoleCapture console;
    const auto result = listener.Discover(kProbeCommand, kStartCommand);
    const auto lines = console.lines();
    EXPECT_EQ(result, c.result);
    // Stops on a wrong count, because the loop below indexes the recorded names.
    ASSERT_EQ(ports.opened.size(), c.tried);
    std::vector<std::string> expected{"Discovering Device"};
    for (std::size_t n = 0; n < c.tried; ++n) {
      EXPECT_EQ(ports.opened[n], "COM" + std::to_string(n));
      // The line is expected for missing ports too, so it has to be written whether or not the
      // open succeeds.
      expected.push_back("Trying COM" + std::to_string(n));
    }
    // Asks whether there is a value. For COM0 the value is 0, which would look like a failure if
    // the number itself were tested.
    if (c.result) {
      expected.push_back("Device connected on COM" + std::to_string(*c.result));
      EXPECT_EQ(listener.getComPort(), "COM" + std::to_string(*c.result));
      EXPECT_TRUE(listener.isdeviceconnected);
    } else {
      expected.push_back("No Device Found");
      // The listener is new in each case, so no name from an earlier search can remain.
      EXPECT_EQ(listener.getComPort(), std::nullopt);
      EXPECT_FALSE(listener.isdeviceconnected);
    }
    EXPECT_TRUE(in_order(lines, expected));
  }
}

// ---- The connection test ----

TEST_P(SerialListenerTest, ConnectionTestWithoutAKnownPortOpensNothing) {
  ComPorts ports({{"COM0", true}});
  SerialListener listener(queue, Os::Win, {}, ports);
  // Set to true by hand so that the false checked below must come from the connection test.
  listener.isdeviceconnected = true;
  ConsoleCapture console;
  // Comparing with optional(false) also rules out an empty optional, which a plain test for truth
  // would let through.
  EXPECT_EQ(listener.isConnected(), std::optional(false));
  EXPECT_TRUE(in_order(console.lines(), {"serlistner: COM port is null"}));
  EXPECT_FALSE(listener.isdeviceconnected);
  EXPECT_TRUE(ports.opened.empty());
}

TEST_P(SerialListenerTest, ConnectionTestOnAPathThatIsGone) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  // Removes the path while the listener still knows its name and holds the port from the
  // discovery.
  device.unplug();
  ConsoleCapture console;
  EXPECT_EQ(listener->isConnected(), std::optional(false));
  EXPECT_TRUE(in_order(console.lines(), {"serlistner: Dev is not present"}));
  EXPECT_FALSE(listener->isdeviceconnected);
}

TEST_P(SerialListenerTest, HeldPortAnswersWithTheLastKnownState) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  // Discovery leaves the port open, so the test must repeat the flag as it stands. Both values are
  // tried because a fixed answer of true would pass the first round.
  for (const bool last_known : {true, false}) {
    listener->isdeviceconnected = last_known;
    ConsoleCapture console;
    EXPECT_EQ(listener->isConnected(), std::optional(last_known));
    const auto lines = console.lines();
    EXPECT_TRUE(in_order(lines, {"serlistner: Unexpected True"}));
    // This is the line of a device that answered a test read, which must not happen on a port
    // already held.
    EXPECT_EQ(count(lines, "serlistner: dev conn: True"), 0u);
    EXPECT_EQ(listener->isdeviceconnected, last_known);
  }
}

TEST_P(SerialListenerTest, DeviceGoneWhileIdleIsNotTakenForPresent) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  // The device must be found before this point on Windows as well; only the hang-up is skipped
  // there.
  if (build_os() == Os::Win)
    GTEST_SKIP() << "a reset that keeps the line (a pseudo-terminal's hang-up) has no Windows form: a reset device "
                    "comes back as a new device, which ConnectionTestOnAFreeLine plays";
  std::string why;
  // Some systems do not let the simulator hang up its line. The reason then goes into the skip
  // message.
  if (!device.hang_up(why)) GTEST_SKIP() << "cannot reset the simulated line here: " << why;
  ConsoleCapture console;
  EXPECT_EQ(listener->isConnected(), std::optional(false));
  const auto lines = console.lines();
  EXPECT_TRUE(in_order(lines, {"serlistner: Dev restarted in between"}));
  // The held port alone would give the last known state, which is true after the discovery. The
  // hang-up therefore has to be noticed before that answer is chosen.
  EXPECT_EQ(count(lines, "serlistner: Unexpected True"), 0u);
  EXPECT_FALSE(listener->isdeviceconnected);
}

TEST_P(SerialListenerTest, ConnectionTestOnAFreeLine) {
  // The device came back on a new line under the same name, so the test's
  // own open succeeds; it then either answers or goes away during the read.
  struct Case {
    // The second device stays silent and goes away 0.7 seconds after its start, so the read ends
    // by losing the line and not by a reply.
    std::vector<std::string> args;
    bool result;
    std::string line;
  } cases[] = {
      {{}, true, "serlistner: dev conn: True"},
      {{"--silent", "--unplug-after", "0.7"}, false, "serlistner: Dev restarted in between"},
  };
  for (const auto& c : cases) {
    auto first = std::make_unique<DeviceSimProcess>(dir / "ttyUSB0");
    const std::string port = first->link();
    auto listener = make_listener({port});
    ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
    // Ends the line the listener holds, so the connection test cannot answer from that port.
    first->unplug();
    DeviceSimProcess again(dir / "ttyUSB0", c.args);
    // The listener knows the device only by its name, so the new line must have the same one.
    ASSERT_EQ(again.link(), port);
    // Starts from the opposite value, so the flag checked below must have been written by the
    // test.
    listener->isdeviceconnected = !c.result;
    ConsoleCapture console;
    EXPECT_EQ(listener->isConnected(), std::optional(c.result)) << c.line;
    EXPECT_TRUE(in_order(console.lines(), {c.line}));
    EXPECT_EQ(listener->isdeviceconnected, c.result);
    // The test connection was closed: the line is free again.
    if (c.result) {
      // Opening the port again works only with a device present, so this is checked in the
      // answering case alone.
      EXPECT_TRUE(std::holds_alternative<SerialPort>(SerialPort::open(again.link())));
    }
  }
}

// ---- Capture ----

TEST_P(SerialListenerTest, CaptureDeliversEveryFrameThroughGarbageAndConnectionTests) {
  // Garbage is mixed in after every few frames, so the capture has to find the next frame again
  // and again.
  DeviceSimProcess device(dir / "ttyUSB0", {"--rate", "2500", "--garbage-every", "5"});
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  ConsoleCapture console;
  Drain drain(queue);
  listener->startNadiCapture();
  // Waits until the stream is well under way, so that the connection test falls in the middle of
  // the capture.
  ASSERT_TRUE(drain.wait_for(1000));
  // A connection test during the capture must not take bytes off the line.
  EXPECT_EQ(listener->isConnected(), std::optional(true));
  ASSERT_TRUE(drain.wait_for(6000));
  listener->stopNadiCapture();
  // Called after the stop, so the queue has a taker for as long as the reader runs.
  drain.finish();
  const auto taken = drain.taken();
  // Packet 0 gives the first record, -1. A byte taken by the connection test would spoil a frame
  // and leave a gap of two numbers.
  EXPECT_TRUE(contiguous_from(taken, -1));
  EXPECT_TRUE(in_order(console.lines(), {"Serial Thread Launched", "serlistner: Unexpected True", "Serial Thread Killed"}));
}

#ifndef _WIN32
// The test plays the device by hand on a pseudo-terminal of its own (POSIX).
TEST_P(SerialListenerTest, FramesSplitAcrossReadsAndALongFrameWaitingForItsEnd) {
  test::TestPty pty;
  const std::string link = dir / "ttyUSB0";
  // The pseudo-terminal has a name of the system's choosing, so a link gives the listener a path
  // in the test's own directory.
  ASSERT_EQ(::symlink(pty.slave_name().c_str(), link.c_str()), 0);
  auto listener = make_listener({link});
  // Discover waits for the reply that this thread has yet to write, so it must run on another one.
  auto found = std::async(std::launch::async, [&] { return listener->Discover(kProbeCommand, kStartCommand); });
  const auto probe = pty.read(kCommandSize, 10s);
  ASSERT_EQ(probe, std::vector<std::uint8_t>(kProbeCommand.begin(), kProbeCommand.end()));
  const auto reply = make_discovery_reply({1, 2, 3, 4});
  pty.write({reply.begin(), reply.end()});
  // get() waits for the search to finish, so the capture below starts with the port already found.
  ASSERT_TRUE(found.get().has_value());

  listener->startNadiCapture();
  // Reading the start command off the line first makes sure the device's frames come after it, as
  // from a real device.
  const auto start = pty.read(kCommandSize, 10s);
  ASSERT_EQ(start, std::vector<std::uint8_t>(kStartCommand.begin(), kStartCommand.end()));
  std::vector<std::uint8_t> bytes;
  // Packet 1 is short with 22 bytes and packet 64 long with 30, so the buffer holds 52 bytes.
  append_frame(bytes, 1, {ChannelWords{1, 2, 3}, ChannelWords{4, 5, 6}});
  append_frame(bytes, 64, {ChannelWords{7, 8, 9}, ChannelWords{10, 11, 12}});
  // The short frame and the first 22 bytes of the long one.
  pty.write({bytes.begin(), bytes.begin() + 44});
  ASSERT_TRUE(queue.wait_for_data(10s));
  // A read ends with the long frame incomplete, the next one returns nothing.
  std::this_thread::sleep_for(2500ms);
  // Just the two records of packet 1. The 22 bytes of packet 64 have the length of a short frame
  // but must not be decoded as one.
  EXPECT_EQ(queue.size(), 2u);
  // The last 8 bytes, which complete packet 64 if the earlier 22 were kept through the empty read.
  pty.write({bytes.begin() + 44, bytes.end()});
  std::vector<PulseSample> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The records may come in more than one batch, so they are collected until four are there. The
  // deadline ends the loop if some are lost.
  while (got.size() < 4 && std::chrono::steady_clock::now() < deadline)
    if (queue.wait_for_data(100ms)) queue.take_up_to(10, got);
  EXPECT_EQ(got, (std::vector<PulseSample>{{1, 1, 2, 3}, {2, 4, 5, 6}, {127, 7, 8, 9}, {128, 10, 11, 12}}));
  listener->stopNadiCapture();
}
#endif  // !_WIN32

TEST_P(SerialListenerTest, UnpluggedDuringACapture) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  ConsoleCapture console;
  listener->startNadiCapture();
  // Makes sure there are records on the queue before the loss, or the check that it was emptied
  // would prove nothing.
  ASSERT_TRUE(queue.wait_for_data(10s));  // nobody takes: records wait on the queue
  device.unplug();
  // No stop is requested, so the reader must notice the loss and end by itself.
  ASSERT_TRUE(reader_ends(*listener));

  EXPECT_TRUE(in_order(console.lines(), {"Serial Thread Launched", "Lost connection with device", "Serial Thread Killed"}));
  EXPECT_TRUE(queue.empty());
  // Losing the device in a capture forgets the port name, unlike a search that finds nothing. The
  // next connection test then has no port to try.
  EXPECT_EQ(listener->getComPort(), std::nullopt);
  EXPECT_FALSE(listener->isdeviceconnected);
  EXPECT_FALSE(listener->flg_stopnadicapture);  // no stop was asked for
  EXPECT_FALSE(listener->holdsOpenPort());

  const auto before = std::chrono::steady_clock::now();
  listener->stopNadiCapture();
  // Nothing is left to wait for: well under one read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  // A stop request is recorded even when the reader has already ended.
  EXPECT_TRUE(listener->flg_stopnadicapture);
}

TEST_P(SerialListenerTest, StopEndsTheReaderAndTheDeviceIsFoundAgain) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  {
    ConsoleCapture console;
    listener->startNadiCapture();
    ASSERT_TRUE(queue.wait_for_data(10s));
    // Timed from the request until the reader is gone, as stopNadiCapture returns only after the
    // thread has ended.
    const auto before = std::chrono::steady_clock::now();
    listener->stopNadiCapture();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(in_order(console.lines(), {"Serial Thread Launched", "Serial Thread Killed"}));
  }
  EXPECT_TRUE(queue.empty());
  // The name is cleared although the port stays open, so the connection test below gives false and
  // the controller has to search again.
  EXPECT_EQ(listener->getComPort(), std::nullopt);
  EXPECT_TRUE(listener->flg_stopnadicapture);
  EXPECT_FALSE(listener->isdeviceconnected);
  EXPECT_TRUE(listener->holdsOpenPort());  // stopping leaves `ser` open

  // The controller's next connect sequence: the test gives false, discovery
  // finds the device again although it went on streaming meanwhile.
  std::this_thread::sleep_for(300ms);  // unread frames gather on the line
  EXPECT_EQ(listener->isConnected(), std::optional(false));
  // The reply is judged as a whole read of exactly ten bytes, so frames left on the line would
  // spoil it if they were read along with it.
  EXPECT_EQ(listener->Discover(kProbeCommand, kStartCommand), found_as(device.link()));
  EXPECT_EQ(listener->getComPort(), device.link());
}

// With no reader there is nothing to clean up, so the port name and the open port are kept, unlike
// after a real capture.
TEST_P(SerialListenerTest, StopWithoutACaptureOnlyClearsTheDeviceFlag) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  listener->stopNadiCapture();
  EXPECT_FALSE(listener->isdeviceconnected);
  EXPECT_EQ(listener->getComPort(), device.link());
  EXPECT_TRUE(listener->holdsOpenPort());
  listener->join();  // no reader: returns at once
}

TEST_P(SerialListenerTest, FailedStartCommandCountsAsALostDevice) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  // Unplugged between discovery and start, so the listener still believes it has a device and
  // fails on writing the command.
  device.unplug();
  // A record from before the capture, there to show whether the failed start clears the queue.
  queue.put(PulseSample{42, 1, 2, 3});
  ConsoleCapture console;
  listener->startNadiCapture();
  ASSERT_TRUE(reader_ends(*listener));
  const auto lines = console.lines();
  EXPECT_TRUE(in_order(lines, {"Lost connection with device"}));
  // in_order cannot show that a line is missing, so the two reader messages are counted. The
  // reader must fail before it announces itself, and then has no end to announce.
  EXPECT_EQ(count(lines, "Serial Thread Launched"), 0u);
  EXPECT_EQ(count(lines, "Serial Thread Killed"), 0u);
  // A loss during a running capture empties the queue, but here no capture began, so the earlier
  // record stays.
  EXPECT_EQ(queue.size(), 1u);  // the queue is left alone
  EXPECT_EQ(listener->getComPort(), std::nullopt);
  EXPECT_FALSE(listener->isdeviceconnected);
  EXPECT_FALSE(listener->holdsOpenPort());
}

TEST_P(SerialListenerTest, SecondStartStopsTheFirstReader) {
  DeviceSimProcess device(dir / "ttyUSB0");
  auto listener = make_listener({device.link()});
  ASSERT_TRUE(listener->Discover(kProbeCommand, kStartCommand));
  ConsoleCapture console;
  listener->startNadiCapture();
  ASSERT_TRUE(queue.wait_for_data(10s));
  // Started again without a stop in between. The first reader must end before the second begins,
  // or two threads would read the same line and share its bytes.
  listener->startNadiCapture();
  listener->stopNadiCapture();
  const auto lines = console.lines();
  // Each expected entry uses up one output line, so this needs two launches and two ends, with the
  // first end before the second launch.
  EXPECT_TRUE(in_order(lines, {"Serial Thread Launched", "Serial Thread Killed", "Serial Thread Launched", "Serial Thread Killed"}));
  EXPECT_EQ(count(lines, "Serial Thread Launched"), 2u);
}

}  // namespace
}  // namespace corvana
