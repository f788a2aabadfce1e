// Capture figures of the real executable: worker CPU, live-stream latency and
// resident memory per captured sample.
//
//   capture_bench [steady_seconds=60] [memory_samples=900000] [warmup_seconds=5]
//                 [path to corvana-linker; default: beside this program]
//                 [burst sizes in ms, comma-separated; default 0,1,5,16]
//
// e.g. a quick run: capture_bench 10 100000 2
//
// Both phases run corvana-linker offscreen, logged in and connected by its
// automation flags (--user --password-stdin --device --connect --unattended)
// against the Node Socket.IO server, the local HTTPS backend and the
// simulated device (corvana-device-sim), all on this machine. The server
// starts the capture with "start_capture" and ends it with "stop_capture";
// each phase waits for "after report response" so the capture is a whole one.
//
// Phase 1, steady capture at 500 samples/s (--rate 250 frames/s), measured
// over `steady_seconds` after `warmup_seconds` of streaming, once per burst
// size: the simulator writes the frames that fell due in each N ms as one
// write (--burst-ms N; 0 writes frame by frame), as USB serial adapters
// deliver them (a CDC-ACM device per 1 ms USB frame, an FTDI chip per
// latency-timer tick of up to 16 ms). Each burst size gets a fresh linker;
// a summary table of all of them ends the phase.
//  - CPU: the run time of every thread of the linker from
//    /proc/<pid>/task/<tid>/schedstat (ns), the capture worker
//    ("capture-worker") and the serial reader ("serial-reader") by name, and
//    the whole process from /proc/<pid>/stat (utime + stime, which also
//    counts threads that ended). "wakeups/s" are each thread's voluntary
//    context switches per second: a worker that spins would show few of them
//    and a CPU share near 100 %.
//  - Idle: the CPU share of all the linker's threads (schedstat) over 5 s
//    while connected to the server and the device but before the capture
//    starts, and the number of threads then and while capturing (measured
//    with every burst size; the device does not stream before the capture).
//  - Latency: frame k of a stream is due at origin + k / rate. The
//    simulator writes its log into a FIFO read by this program, which stamps
//    the line "stream started" (written right after the simulator takes its
//    origin) with CLOCK_REALTIME on arrival; the Socket.IO server stamps each
//    event with Date.now() (the same clock). A live sample number s (a
//    multiple of 10) is the second sample of frame s/2; sample numbers wrap
//    at 131072 and are unwrapped in arrival order. Latency = arrival - due
//    time. The simulator writes a frame at most about 1 ms after it is due
//    (its poll time-out is rounded up to whole ms), so the figures err on the
//    high side by that much. A stream the simulator held (the reader left
//    2 KiB unread) would show as a step in the minimum; the minimum of each
//    half of the window is printed to make that visible.
//
// Phase 2, a long capture with the simulated device at 20 times the rate
// (--rate 5000 frames/s, 10,000 samples/s) until `memory_samples` samples
// have been captured after `warmup_seconds`: VmRSS of the linker is read
// after the warm-up and then every ~10 % of the way; growth per sample is
// (VmRSS at the end - VmRSS after the warm-up) / samples captured between the
// two readings. Captured samples come from the live stream's unwrapped sample
// numbers (the stream is thinned to every 10th sample, so the count is exact
// to 10 samples); the samples/s column shows that the device kept its pace
// (a simulator held by a slow reader would fall below 10,000/s).
// memory_samples 0 skips phase 2; steady_seconds 0 skips phase 1.
//
// Output: plain text tables on standard output; progress on standard error.
// The load averages of /proc/loadavg are printed before and after each phase.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/app_process.h"
#include "support/device_sim_process.h"
#include "support/https_backend.h"
#include "support/read_file.h"
#include "support/socketio_peer.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using corvana::gui::test::AppProcess;
using corvana::test::DeviceSimProcess;
using corvana::test::HttpsBackend;
using corvana::test::read_file;
using corvana::test::SocketIoPeer;
using corvana::test::TempDir;

constexpr const char* kPassword = "Pw-capture-bench";
constexpr const char* kStreamEvent = "/ul_datastream";
// Packet numbers are 16 bits; sample numbers 2k-1 and 2k of packet k.
constexpr long long kFramesPerWrap = 65536;
constexpr long long kSamplesPerWrap = 2 * kFramesPerWrap;
// Never printed by the linker: waiting for it just pumps its output.
constexpr const char* kNoSuchLine = "\n\x01 no such line\n";

double realtime_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- /proc readings ---------------------------------------------------------

struct ThreadTimes {
  std::string name;
  long long run_ns = 0;
  long long voluntary_switches = 0;
};

// Every thread of `pid` by tid.
std::map<int, ThreadTimes> thread_times(pid_t pid) {
  std::map<int, ThreadTimes> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string task = entry.path().string();
    ThreadTimes t;
    t.name = read_file(task + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream(read_file(task + "/schedstat")) >> t.run_ns;
    std::istringstream status(read_file(task + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary_switches = std::atoll(line.c_str() + 24);
    out[std::stoi(entry.path().filename().string())] = t;
  }
  return out;
}

// utime + stime of the whole process (also of threads that have ended), in ns.
long long process_cpu_ns(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

long long status_kb(pid_t pid, const char* key) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  return -1;
}

pid_t pid_of(const AppProcess& app) {
  // AppProcess keeps its pid private; the linker is this program's only
  // child named corvana-linker.
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "corvana-linker") continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self) return std::stoi(name);
  }
  (void)app;
  return -1;
}

// ---- The simulator's log, read from a FIFO ----------------------------------

class SimLog {
 public:
  explicit SimLog(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    // Read and write: the open does not wait for the simulator, and the FIFO
    // never reports end of file while it restarts.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path_);
    reader_ = std::thread([this] { run(); });
  }
  SimLog(const SimLog&) = delete;
  SimLog& operator=(const SimLog&) = delete;
  ~SimLog() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  const std::string& path() const { return path_; }

  // Arrival times (realtime ms) of the "stream started" lines so far.
  std::vector<double> stream_starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  void run() {
    std::string pending;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;  // the time-out only rechecks stop_
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      const double at = realtime_ms();
      if (n <= 0) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        if (pending.compare(0, eol, "device-sim: stream started") == 0) {
          std::lock_guard lock(mutex_);
          starts_.push_back(at);
        }
        pending.erase(0, eol + 1);
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> starts_;
  std::thread reader_;
};

// ---- The live stream's samples -----------------------------------------------

struct LiveSample {
  long long index = 0;  // unwrapped sample number
  double at_ms = 0;     // arrival at the server
};

// The streamed samples of every "/ul_datastream" event, in arrival order,
// with unwrapped sample numbers.
std::vector<LiveSample> live_samples(const Json& events) {
  std::vector<LiveSample> out;
  long long wraps = 0;
  long long previous = -1;
  for (const auto& e : events) {
    if (e["event"] != kStreamEvent) continue;
    const double at = e["at"].get<double>();
    for (const auto& text : e["args"][0]["pkt"]) {
      const long long s = std::stoll(text.get<std::string>());
      if (previous >= 0 && s < previous - kSamplesPerWrap / 2) ++wraps;
      previous = s;
      out.push_back({wraps * kSamplesPerWrap + s, at});
    }
  }
  return out;
}

// The highest sample number that had arrived by `at_ms`.
long long samples_by(const std::vector<LiveSample>& samples, double at_ms) {
  long long best = -1;
  for (const auto& s : samples)
    if (s.at_ms <= at_ms) best = std::max(best, s.index);
  return best;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return NAN;
  const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

// ---- One linker run -----------------------------------------------------------

struct Peers {
  HttpsBackend backend;
  SocketIoPeer socket;

  Peers() {
    backend.set_route("/updates/version_info.json", 200, R"({"version":"1.1.0"})");
    backend.set_route("/guna/v1/functions_android/function_new.php", 200,
                      R"({"status":1,"user_id":42,"auth_token":"tok","fullname":"Dr Bench"})");
    backend.set_route("/guna/v1/functions_android/function.php", 200,
                      R"({"pg_device_mapping":[{"device_id":"QX1"}]})");
    backend.set_route("/guna/v1/functions_android/file_upload_new.php", 200, R"({"status":"ok"})");
  }
};

// The linker connected to the simulated device and capturing.
class CaptureRun {
 public:
  // `idle`: how long to measure the connected linker before the capture
  // starts (0: not at all).
  CaptureRun(Peers& peers, const std::string& program, int frame_rate, std::chrono::seconds idle = {},
             int burst_ms = 0)
      : peers_(peers),
        log_(dir_ / "sim-log"),
        device_(dir_ / "ttyUSB-sim", {"--rate", std::to_string(frame_rate), "--burst-ms", std::to_string(burst_ms),
                                      "--log", log_.path()}) {
    peers_.socket.reset();
    const std::vector<std::string> env = {
        "QT_QPA_PLATFORM=offscreen",
        "CORVANA_BACKEND_URL=" + peers_.backend.url(),
        "CORVANA_MANIFEST_URL=" + peers_.backend.url() + "/updates/version_info.json",
        "CORVANA_CA_FILE=" + peers_.backend.ca_file(),
        "CORVANA_SOCKET_URL=" + peers_.socket.url(),
        "CORVANA_SERIAL_PORTS=" + device_.link(),
        "CORVANA_CACHE_DIR=" + dir_.path(),
        "no_proxy=127.0.0.1,localhost",
        "NO_PROXY=127.0.0.1,localhost"};
    app_.emplace(program,
                 std::vector<std::string>{"--user", "bench", "--password-stdin", "--device", "QX1", "--connect",
                                          "--unattended"},
                 env);
    app_->write_stdin(std::string(kPassword) + "\n");
    expect("Faceless: Device discovered on COMTrue\n", 60s);
    pid_ = pid_of(*app_);
    if (pid_ < 0) fail("the linker's pid was not found");
    if (idle.count() > 0) {
      pump(1s);  // the window takes the Connect result
      // Summed over the threads' schedstat run times (ns): the process's
      // clock ticks are too coarse for a share this small.
      const auto a = std::chrono::steady_clock::now();
      const auto threads_a = thread_times(pid_);
      pump(idle);
      const auto threads_b = thread_times(pid_);
      const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
      long long run_ns = 0;
      for (const auto& [tid, b] : threads_b) {
        const auto before = threads_a.find(tid);
        run_ns += b.run_ns - (before == threads_a.end() ? 0 : before->second.run_ns);
      }
      idle_cpu_share_ = 100.0 * static_cast<double>(run_ns) / wall_ns;
      idle_threads_ = threads_b.size();
    }

    Json data{{"medical_id", "M-bench"}, {"doctor_id", 42}, {"patient_id", "P-bench"},
              {"clinic_id", 7}, {"auth_token", "bench-token"}};
    peers_.socket.emit("start_capture", Json{{"data", data.dump()}});
    expect("Serial Thread Launched\n", 30s);
    // The first live event.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const Json events = peers_.socket.events();
      const auto first = std::find_if(events.begin(), events.end(),
                                      [](const Json& e) { return e["event"] == kStreamEvent; });
      if (first != events.end()) {
        first_event_ms_ = (*first)["at"].get<double>();
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) fail("no live event arrived");
      pump(100ms);
    }
  }

  // Lets the capture run for `d`, reading the linker's output meanwhile (a
  // full pipe would stall its console lines and so the capture).
  void pump(std::chrono::milliseconds d) { app_->wait_for_output(kNoSuchLine, d); }

  // "stop_capture", then the end stage to its last line.
  void stop() {
    peers_.socket.emit("stop_capture", "done");
    expect("after report response\n", 120s);
  }

  pid_t pid() const { return pid_; }
  double idle_cpu_share() const { return idle_cpu_share_; }
  std::size_t idle_threads() const { return idle_threads_; }
  double first_event_ms() const { return first_event_ms_; }
  const SimLog& log() const { return log_; }
  Peers& peers() { return peers_; }

 private:
  void expect(const std::string& line, std::chrono::milliseconds limit) {
    if (!app_->wait_for_output(line, limit)) fail("the linker did not print '" + line.substr(0, line.size() - 1) + "'");
  }
  [[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error(why + "\n---- linker stdout (tail) ----\n" + tail(app_->out()) +
                             "\n---- linker stderr (tail) ----\n" + tail(app_->err()));
  }
  static std::string tail(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  Peers& peers_;
  TempDir dir_{"corvana-capbench"};
  SimLog log_;
  DeviceSimProcess device_;
  std::optional<AppProcess> app_;
  pid_t pid_ = -1;
  double first_event_ms_ = 0;
  double idle_cpu_share_ = -1;
  std::size_t idle_threads_ = 0;
};

// ---- Phase 1 ---------------------------------------------------------------------

// How long the connected linker is measured before its capture starts.
constexpr std::chrono::seconds kIdleWindow{5};

// What one burst size gave, for the summary table.
struct SteadyFigures {
  int burst_ms = 0;
  double process = NAN, reader = NAN, reader_wakeups = NAN, worker = NAN, idle = NAN, p99 = NAN;
};

SteadyFigures steady_run(Peers& peers, const std::string& program, int seconds, int warmup, int burst_ms,
                         int& status) {
  constexpr int kFrameRate = 250;  // 500 samples/s
  SteadyFigures figures;
  figures.burst_ms = burst_ms;
  std::printf("== steady capture: %d samples/s, device bursts every %d ms%s, %d s measured after %d s of "
              "streaming ==\n",
              2 * kFrameRate, burst_ms, burst_ms == 0 ? " (frame by frame)" : "", seconds, warmup);
  std::printf("load average before: %s\n", loadavg().c_str());
  std::fflush(stdout);
  CaptureRun run(peers, program, kFrameRate, kIdleWindow, burst_ms);
  run.pump(std::chrono::seconds(warmup));

  const auto wall_a = std::chrono::steady_clock::now();
  const double real_a = realtime_ms();
  const auto threads_a = thread_times(run.pid());
  const long long process_a = process_cpu_ns(run.pid());
  run.pump(std::chrono::seconds(seconds));
  const auto threads_b = thread_times(run.pid());
  const long long process_b = process_cpu_ns(run.pid());
  const double real_b = realtime_ms();
  const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_a).count();
  const std::string load_during = loadavg();

  const Json events = peers.socket.events();
  const auto starts = run.log().stream_starts();
  run.stop();

  std::printf("\nCPU over %.1f s (share of one core):\n", wall_ns / 1e9);
  std::printf("  %-16s %8s %10s %12s %14s\n", "thread", "tid", "cpu %", "wakeups/s", "us/wakeup");
  long long threads_ns = 0;
  for (const auto& [tid, b] : threads_b) {
    const auto a = threads_a.find(tid);
    if (a == threads_a.end()) continue;
    const long long ran = b.run_ns - a->second.run_ns;
    threads_ns += ran;
    const double share = 100.0 * static_cast<double>(ran) / wall_ns;
    const long long switches = b.voluntary_switches - a->second.voluntary_switches;
    const double wakeups = static_cast<double>(switches) / (wall_ns / 1e9);
    std::printf("  %-16s %8d %10.3f %12.1f %14.1f\n", b.name.c_str(), tid, share, wakeups,
                switches > 0 ? static_cast<double>(ran) / 1e3 / static_cast<double>(switches) : NAN);
    if (b.name == "capture-worker") figures.worker = share;
    if (b.name == "serial-reader") {
      figures.reader = share;
      figures.reader_wakeups = wakeups;
    }
  }
  // The clock ticks of /proc/<pid>/stat are coarse (10 ms); the threads'
  // schedstat sum is exact but misses threads that ended in the window.
  figures.process = 100.0 * static_cast<double>(process_b - process_a) / wall_ns;
  std::printf("  %-16s %8d %10.3f   (utime+stime; threads' schedstat sum %.3f)\n", "whole process", run.pid(),
              figures.process, 100.0 * static_cast<double>(threads_ns) / wall_ns);
  figures.process = std::max(figures.process, 100.0 * static_cast<double>(threads_ns) / wall_ns);
  std::printf("  capture worker: %.3f %% of one core (target <= 2 %%)%s\n", figures.worker,
              std::isnan(figures.worker) ? "  [thread \"capture-worker\" not found]" : "");
  figures.idle = run.idle_cpu_share();
  std::printf("  connected and idle, over %lld s before the capture: %.3f %% of one core\n",
              static_cast<long long>(kIdleWindow.count()), figures.idle);
  std::printf("  threads: %zu connected and idle, %zu capturing\n", run.idle_threads(), threads_b.size());

  // Latency of the samples that arrived inside the measured window.
  const auto samples = live_samples(events);
  const auto before_first = std::count_if(starts.begin(), starts.end(),
                                          [&](double t) { return t <= run.first_event_ms(); });
  if (before_first == 0 || static_cast<std::size_t>(before_first) != starts.size()) {
    std::printf("latency: %zu \"stream started\" lines, %ld before the first live event; no figure\n",
                starts.size(), static_cast<long>(before_first));
    status = 1;
  } else {
    const double origin = starts.back();
    std::vector<double> latencies, first_half, second_half;
    const double middle = (real_a + real_b) / 2;
    for (const auto& s : samples) {
      if (s.at_ms < real_a || s.at_ms > real_b) continue;
      const double due = origin + 1000.0 * static_cast<double>(s.index / 2) / kFrameRate;
      const double latency = s.at_ms - due;
      latencies.push_back(latency);
      (s.at_ms < middle ? first_half : second_half).push_back(latency);
    }
    std::sort(latencies.begin(), latencies.end());
    auto min_of = [](const std::vector<double>& v) { return v.empty() ? NAN : *std::min_element(v.begin(), v.end()); };
    std::printf("\nLatency, frame due at the device -> sample at the server in \"%s\" (%zu live samples):\n",
                kStreamEvent, latencies.size());
    std::printf("  %8s %8s %8s %8s %8s %8s\n", "min", "p50", "p90", "p99", "max", "mean");
    double mean = 0;
    for (double l : latencies) mean += l;
    mean /= static_cast<double>(std::max<std::size_t>(1, latencies.size()));
    figures.p99 = percentile(latencies, 99);
    std::printf("  %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f  ms (target p99 <= 140 ms)\n",
                latencies.empty() ? NAN : latencies.front(), percentile(latencies, 50),
                percentile(latencies, 90), figures.p99, latencies.empty() ? NAN : latencies.back(), mean);
    std::printf("  minimum in the first / second half of the window: %.1f / %.1f ms\n", min_of(first_half),
                min_of(second_half));
    if (latencies.size() < 100) status = 1;
  }
  std::printf("load average during / after: %s / %s\n\n", load_during.c_str(), loadavg().c_str());
  std::fflush(stdout);
  return figures;
}

int steady_phase(Peers& peers, const std::string& program, int seconds, int warmup, const std::vector<int>& bursts) {
  int status = 0;
  std::vector<SteadyFigures> table;
  for (int burst : bursts) table.push_back(steady_run(peers, program, seconds, warmup, burst, status));
  std::printf("== steady capture, per burst size (share of one core; targets: process <= 0.5 %%, reader <= 0.1 %%, "
              "idle <= 0.1 %%, p99 <= 140 ms) ==\n");
  std::printf("  %9s %10s %10s %12s %10s %10s %9s\n", "burst ms", "process %", "reader %", "reader wk/s",
              "worker %", "idle %", "p99 ms");
  for (const auto& f : table)
    std::printf("  %9d %10.3f %10.3f %12.1f %10.3f %10.3f %9.1f\n", f.burst_ms, f.process, f.reader,
                f.reader_wakeups, f.worker, f.idle, f.p99);
  std::printf("\n");
  std::fflush(stdout);
  return status;
}

// ---- Phase 2 ---------------------------------------------------------------------

int memory_phase(Peers& peers, const std::string& program, long long target, int warmup) {
  constexpr int kFrameRate = 5000;  // 20 times the device's 250 frames/s
  std::printf("== long capture: %d samples/s, %lld samples measured after %d s of streaming ==\n",
              2 * kFrameRate, target, warmup);
  std::printf("load average before: %s\n", loadavg().c_str());
  std::fflush(stdout);
  CaptureRun run(peers, program, kFrameRate);
  run.pump(std::chrono::seconds(warmup));

  struct Reading {
    double at_ms;
    long long rss_kb;
  };
  std::vector<Reading> readings{{realtime_ms(), status_kb(run.pid(), "VmRSS")}};
  const auto started = std::chrono::steady_clock::now();
  const double expected_seconds = static_cast<double>(target) / (2.0 * kFrameRate);
  double next_row = 0.1;
  for (;;) {
    run.pump(1s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double done = elapsed / expected_seconds;
    if (done >= next_row || done >= 1.0) {
      readings.push_back({realtime_ms(), status_kb(run.pid(), "VmRSS")});
      next_row += 0.1;
      std::fprintf(stderr, "memory phase: %.0f %%\n", 100 * std::min(done, 1.0));
    }
    if (done >= 1.0) break;
  }
  // The events up to the last reading, plus a margin for those in flight.
  run.pump(500ms);
  const long long hwm_kb = status_kb(run.pid(), "VmHWM");
  const Json events = peers.socket.events();
  const std::string load_during = loadavg();
  run.stop();

  const auto samples = live_samples(events);
  const long long base = samples_by(samples, readings.front().at_ms);
  std::printf("\nResident memory of the linker (VmRSS) against captured samples:\n");
  std::printf("  %8s %12s %10s %12s %14s\n", "time s", "samples", "VmRSS kB", "growth kB", "bytes/sample");
  double per_sample = NAN;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const double t = (readings[i].at_ms - readings.front().at_ms) / 1e3;
    const long long n = samples_by(samples, readings[i].at_ms) - base;
    const long long growth = readings[i].rss_kb - readings.front().rss_kb;
    per_sample = n > 0 ? 1024.0 * static_cast<double>(growth) / static_cast<double>(n) : NAN;
    std::printf("  %8.1f %12lld %10lld %12lld %14.2f\n", t, n, readings[i].rss_kb, growth, per_sample);
  }
  const double span = (readings.back().at_ms - readings.front().at_ms) / 1e3;
  const long long captured = samples_by(samples, readings.back().at_ms) - base;
  std::printf("  pace: %.0f samples/s (device set to %d)\n", static_cast<double>(captured) / span, 2 * kFrameRate);
  std::printf("  growth per captured sample: %.2f bytes (target <= 8); VmHWM %lld kB\n", per_sample, hwm_kb);
  std::printf("load average during / after: %s / %s\n\n", load_during.c_str(), loadavg().c_str());
  std::fflush(stdout);
  return captured > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int steady_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const long long memory_samples = argc > 2 ? std::atoll(argv[2]) : 900000;
  const int warmup = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string self = argv[0];
  const std::string dir = self.find('/') == std::string::npos ? std::string(".") : self.substr(0, self.rfind('/'));
  const std::string program = argc > 4 && argv[4][0] != '\0' ? argv[4] : dir + "/corvana-linker";
  std::vector<int> bursts;
  {
    std::istringstream list(argc > 5 ? argv[5] : "0,1,5,16");
    for (std::string item; std::getline(list, item, ',');)
      if (!item.empty()) bursts.push_back(std::atoi(item.c_str()));
  }
  if (!std::getenv("CORVANA_DEVICE_SIM")) ::setenv("CORVANA_DEVICE_SIM", (dir + "/corvana-device-sim").c_str(), 1);

  std::printf("capture_bench %d %lld %d %s\n", steady_seconds, memory_samples, warmup, program.c_str());
  try {
    Peers peers;
    int status = 0;
    if (steady_seconds > 0) status |= steady_phase(peers, program, steady_seconds, warmup, bursts);
    if (memory_samples > 0) status |= memory_phase(peers, program, memory_samples, warmup);
    return status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "capture_bench: %s\n", e.what());
    return 1;
  }
}
