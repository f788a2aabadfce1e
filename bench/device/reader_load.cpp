// Measures the serial reader thread against the simulated device:
//  1. CPU time of the reader thread during a capture at 500 samples/s
//     (target: under 1 % of one core; it should block in poll, never spin);
//  2. frames lost at 20 times that rate (target: none).
//
//   <build>/bin/device_reader_load [seconds per phase, default 20]
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "device/serial_listener.h"
#include "support/device_sim_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time, in seconds, of this process's thread named `name`: from
// schedstat (nanoseconds) where the kernel has it, else from stat (ticks).
std::optional<double> thread_cpu_seconds(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return std::nullopt;
  std::optional<double> seconds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    long long runtime_ns = -1;
    if (std::ifstream schedstat(base + "/schedstat"); schedstat >> runtime_ns) {
      seconds = static_cast<double>(runtime_ns) / 1e9;
      break;
    }
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // After the command name in parentheses: utime is field 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(dir);
  return seconds;
}

// Voluntary context switches of the thread named `name`: how often it blocked.
std::optional<long long> thread_wakeups(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return std::nullopt;
  std::optional<long long> count;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count = std::atoll(line.c_str() + 24);
  }
  ::closedir(dir);
  return count;
}

struct Consumer {
  explicit Consumer(corvana::DataQueue& q) : queue(q), thread([this] { run(); }) {}
  ~Consumer() {
    stop = true;
    thread.join();
  }
  void run() {
    std::vector<corvana::PulseSample> batch;
    while (!stop) {
      if (!queue.wait_for_data(100ms)) continue;
      batch.clear();
      queue.take_up_to(4096, batch);
      for (const auto& s : batch) {
        // Sample numbers run 2k-1, 2k; packet numbers wrap after 65535.
        if (received > 0) {
          const std::int32_t expected = last == 131070 ? -1 : last + 1;
          if (s.sample != expected) ++gaps;
        }
        last = s.sample;
        ++received;
      }
    }
  }
  corvana::DataQueue& queue;
  std::atomic<bool> stop{false};
  std::int32_t last = 0;
  long long received = 0;
  long long gaps = 0;
  std::thread thread;
};

// `cpu_target`: the largest share of one core the reader may use, if any.
int phase(const std::string& dir, double frame_rate, int seconds, std::optional<double> cpu_target) {
  corvana::test::DeviceSimProcess device(dir + "/ttyUSB-load", {"--rate", std::to_string(frame_rate)});
  corvana::DataQueue queue;
  corvana::SerialListener listener(queue, corvana::Os::Linux, {device.link()});
  if (!listener.Discover(corvana::kProbeCommand, corvana::kStartCommand)) {
    std::fprintf(stderr, "device not found\n");
    return 1;
  }
  int status = 0;
  {
    Consumer consumer(queue);
    listener.startNadiCapture();
    std::this_thread::sleep_for(2s);  // past start-up
    const long long received_before = consumer.received;
    const auto cpu_before = thread_cpu_seconds("serial-reader");
    const auto wakeups_before = thread_wakeups("serial-reader");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpu_after = thread_cpu_seconds("serial-reader");
    const auto wakeups_after = thread_wakeups("serial-reader");
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long long received = consumer.received - received_before;
    listener.stopNadiCapture();
    std::printf("rate %.0f frames/s (%.0f samples/s) for %.1f s: %lld samples received (%.0f/s)\n", frame_rate,
                2 * frame_rate, wall, received, received / wall);
    if (!cpu_before || !cpu_after) {
      std::printf("  reader thread not found\n");
      status = 1;
    } else {
      const double cpu = *cpu_after - *cpu_before;
      std::printf("  reader thread CPU: %.3f s in %.1f s = %.3f %% of one core", cpu, wall, 100.0 * cpu / wall);
      if (cpu_target) {
        std::printf(" (target < %.0f %%)", 100.0 * *cpu_target);
        if (cpu / wall >= *cpu_target) status = 1;
      }
      std::printf("\n");
    }
    if (wakeups_before && wakeups_after)
      std::printf("  reader thread blocked %.0f times a second\n", (*wakeups_after - *wakeups_before) / wall);
    std::printf("  gaps in sample numbers: %lld (target 0)\n", consumer.gaps);
    if (consumer.gaps != 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  char pattern[] = "/tmp/corvana-load-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  int status = phase(dir, 250, seconds, 0.01);
  status |= phase(dir, 20 * 250, seconds, std::nullopt);
  ::rmdir(dir.c_str());
  std::printf(status == 0 ? "targets met\n" : "targets NOT met\n");
  return status;
}
