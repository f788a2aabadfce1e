#include "device_simulator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "device/device_commands.h"
#include "device/discovery_reply.h"
#include "device/frame_encoder.h"
#include "waveform.h"

namespace corvana::sim {
namespace {

// Past this many unread bytes on the reader's side the stream's clock stops.
constexpr std::size_t kHoldBacklog = 2048;
// A loop that was not scheduled for a while catches up with its clock, so
// the average rate holds on a busy machine; beyond this lag the clock skips
// ahead instead of sending a long burst faster than the rate asked.
constexpr std::chrono::milliseconds kMaxLag{1000};
// While held, how often the reader's backlog is looked at again.
constexpr int kHoldPollMs = 10;

constexpr std::uint8_t kGarbage[] = {'Q', 'X', '!', 'g', 'a', 'r', 'b'};
constexpr std::uint8_t kGarbageReply[] = {'N', 'O', 'T', ' ', 'A', ' ', 'R', 'E', 'P', 'L'};
constexpr std::array<std::uint8_t, 8> kCommandPrefix{'Q', 'X', 'S', 'S', 'T', 'A', 'R', 'T'};

}  // namespace

DeviceSimulator::DeviceSimulator(SimOptions options, PtyPair pty, int signal_fd, std::FILE* log)
    : options_(std::move(options)), pty_(std::move(pty)), signal_fd_(signal_fd), log_(log) {}

void DeviceSimulator::log_line(const std::string& line) {
  if (!log_) return;
  std::fprintf(log_, "device-sim: %s\n", line.c_str());
  std::fflush(log_);
}

void DeviceSimulator::log_bytes(const char* what, const std::uint8_t* data, std::size_t n) {
  if (!log_) return;
  std::string hex;
  char byte[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    if (i) hex.push_back(' ');
    hex += byte;
  }
  log_line(std::string(what) + " " + std::to_string(n) + " bytes: " + hex);
}

std::size_t DeviceSimulator::reader_backlog() const {
  int queued = 0;
  if (::ioctl(pty_.slave(), FIONREAD, &queued) != 0) queued = 0;
  return static_cast<std::size_t>(queued) + out_.size();
}

void DeviceSimulator::start_stream() {
  streaming_ = true;
  origin_ = Clock::now();
  frames_sent_ = 0;
  held_ = false;
  log_line("stream started");
}

void DeviceSimulator::stop_stream(const char* why) {
  if (!streaming_) return;
  streaming_ = false;
  // Whatever the reader has not read belongs to the ended stream.
  out_.clear();
  ::tcflush(pty_.slave(), TCIFLUSH);
  log_line(std::string("stream stopped (") + why + ") after " + std::to_string(frames_sent_) + " frames");
}

void DeviceSimulator::on_command(bool probe) {
  log_line(probe ? "probe command received" : "start command received");
  if (options_.silent) return;
  if (options_.garbage_reply) {
    out_.insert(out_.end(), std::begin(kGarbageReply), std::end(kGarbageReply));
    log_bytes("sent garbage reply", kGarbageReply, sizeof kGarbageReply);
    return;
  }
  if (probe) {
    stop_stream("probe");
    const auto reply = make_discovery_reply({'0', '0', '4', '2'});
    out_.insert(out_.end(), reply.begin(), reply.end());
    log_bytes("sent reply", reply.data(), reply.size());
  } else {
    start_stream();
  }
}

void DeviceSimulator::on_input(const std::uint8_t* data, std::size_t n) {
  log_bytes("received", data, n);
  rx_.insert(rx_.end(), data, data + n);
  while (!rx_.empty()) {
    const auto at = std::search(rx_.begin(), rx_.end(), kCommandPrefix.begin(), kCommandPrefix.end());
    if (at == rx_.end()) {
      // Keep a tail that may still become a command prefix.
      const std::size_t keep = std::min(rx_.size(), kCommandPrefix.size() - 1);
      rx_.erase(rx_.begin(), rx_.end() - static_cast<std::ptrdiff_t>(keep));
      return;
    }
    rx_.erase(rx_.begin(), at);
    if (rx_.size() < kCommandSize) return;
    DeviceCommand command{};
    std::copy_n(rx_.begin(), kCommandSize, command.begin());
    if (command == kProbeCommand || command == kStartCommand) {
      rx_.erase(rx_.begin(), rx_.begin() + kCommandSize);
      on_command(command == kProbeCommand);
    } else {
      log_bytes("unknown command", command.data(), command.size());
      rx_.erase(rx_.begin());
    }
  }
}

DeviceSimulator::Clock::time_point DeviceSimulator::due_at(long frame) const {
  return origin_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frame / options_.frame_rate));
}

DeviceSimulator::Clock::time_point DeviceSimulator::burst_edge(Clock::time_point t, bool later) const {
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(options_.burst_ms));
  if (period.count() <= 0 || t <= origin_) return t;
  const auto since = t - origin_;
  auto edges = since / period;
  if (later && since % period != Clock::duration::zero()) ++edges;
  return origin_ + edges * period;
}

void DeviceSimulator::produce_frames(Clock::time_point now) {
  if (!streaming_) return;
  if (reader_backlog() >= kHoldBacklog) {
    if (!held_) {
      held_ = true;
      held_since_ = now;
    }
    return;
  }
  if (held_) {
    origin_ += now - held_since_;  // the clock stood still while nobody read
    held_ = false;
  }
  if (now - due_at(frames_sent_) > kMaxLag) origin_ += now - due_at(frames_sent_) - kMaxLag;
  // With bursts, the frames due up to the last burst edge go out together,
  // in the one write that flush_output() makes of them.
  const Clock::time_point until = burst_edge(now, false);
  while (due_at(frames_sent_) <= until && out_.size() < kHoldBacklog) {
    const long n = frames_sent_;
    const auto packet = static_cast<std::uint16_t>(n & 0xFFFF);
    const auto sample = [&](long index) {
      if (const auto v = options_.sample_value) return ChannelWords{*v, *v, *v};
      return waveform_sample(index, options_.low_samples);
    };
    append_frame(out_, packet, {sample(2 * n), sample(2 * n + 1)}, static_cast<std::uint8_t>(n & 0xFF));
    ++frames_sent_;
    if (options_.garbage_every > 0 && frames_sent_ % options_.garbage_every == 0)
      out_.insert(out_.end(), std::begin(kGarbage), std::end(kGarbage));
  }
}

bool DeviceSimulator::flush_output() {
  while (!out_.empty()) {
    const ssize_t n = ::write(pty_.master(), out_.data(), out_.size());
    if (n > 0) {
      out_.erase(out_.begin(), out_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    log_line(std::string("write failed: ") + std::strerror(errno));
    return false;
  }
  return true;
}

int DeviceSimulator::poll_timeout_ms(Clock::time_point now) const {
  using std::chrono::milliseconds;
  long long timeout = -1;
  auto consider = [&](Clock::time_point at) {
    const long long ms = std::max<long long>(0, std::chrono::ceil<milliseconds>(at - now).count());
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  };
  if (streaming_) {
    if (held_) {
      consider(now + milliseconds(kHoldPollMs));
    } else {
      consider(burst_edge(due_at(frames_sent_), true));
    }
  }
  if (options_.unplug_after)
    consider(launched_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options_.unplug_after)));
  return static_cast<int>(timeout);
}

void DeviceSimulator::unplug(const char* why) {
  log_line(std::string("unplugged (") + why + ")");
  const std::string target = pty_.slave_name();
  pty_.close();
  remove_link(options_.link, target);
  done_ = true;
}

void DeviceSimulator::hang_up() {
  stop_stream("hang-up");
  const std::string error = pty_.hang_up_slave();
  log_line(error.empty() ? "hung up the line's open handles" : "hang-up failed: " + error);
  // The launcher waits for this line to know the hang-up has happened.
  std::printf("%s\n", error.empty() ? "hangup ok" : ("hangup failed: " + error).c_str());
  std::fflush(stdout);
  if (pty_.slave() < 0) {
    unplug("line lost in hang-up");
  }
}

int DeviceSimulator::run() {
  std::uint8_t buffer[4096];
  while (!done_) {
    auto now = Clock::now();
    if (options_.unplug_after &&
        now - launched_ >= std::chrono::duration<double>(*options_.unplug_after)) {
      unplug("timer");
      break;
    }
    pollfd fds[2] = {{pty_.master(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
                     {signal_fd_, POLLIN, 0}};
    if (::poll(fds, 2, poll_timeout_ms(now)) < 0 && errno != EINTR) {
      log_line(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }
    if (fds[1].revents & POLLIN) {
      std::uint8_t sig = 0;
      if (::read(signal_fd_, &sig, 1) == 1) {
        if (sig == SIGUSR1) {
          unplug("signal");
          break;
        }
        if (sig == SIGUSR2) {
          hang_up();
          continue;
        }
        log_line("terminated by signal " + std::to_string(sig));
        remove_link(options_.link, pty_.slave_name());
        return 0;
      }
    }
    // Input first: a probe or a fresh open must end a stream before any
    // further frame goes out.
    if (fds[0].revents & POLLIN) {
      for (;;) {
        const ssize_t n = ::read(pty_.master(), buffer, sizeof buffer);
        if (n <= 0) break;
        if (buffer[0] == TIOCPKT_DATA) {
          on_input(buffer + 1, static_cast<std::size_t>(n - 1));
        } else if (buffer[0] & TIOCPKT_FLUSHREAD) {
          // Each new open of the line flushes it: a new reader starts on a
          // quiet line, as with a real adapter whose port was closed.
          stop_stream("reader flushed its input");
        }
      }
    }
    produce_frames(Clock::now());
    if (!flush_output()) return 1;
  }
  return 0;
}

}  // namespace corvana::sim
