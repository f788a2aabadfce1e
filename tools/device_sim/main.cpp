// corvana-device-sim: a simulated pulse device on a pseudo-terminal, for the
// tests and the demo. See --help.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device_simulator.h"
#include "pty_pair.h"
#include "sim_options.h"

namespace {

// Shared with on_signal through a global because a signal handler takes no argument of its own.
// The handler writes to end 1 and the simulator is given end 0.
int signal_pipe[2] = {-1, -1};

// Does nothing but one write, which is async-signal-safe. The signal number becomes one byte, so
// SIGTERM arrives as 15 and is acted on later in ordinary code.
void on_signal(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvana::sim;
  const ParsedOptions parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "corvana-device-sim: %s\n\n%s", parsed.error.c_str(), usage_text());
    return 2;
  }
  const SimOptions& options = *parsed.options;

  std::FILE* log = nullptr;
  if (options.log) {
    log = *options.log == "-" ? stderr : std::fopen(options.log->c_str(), "a");
    if (!log) {
      std::perror(("corvana-device-sim: " + *options.log).c_str());
      return 2;
    }
  }

  // Created before the handlers are installed, so that on_signal cannot run with a descriptor of
  // -1. O_NONBLOCK makes a write to a full pipe fail instead of blocking inside the handler.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("corvana-device-sim: pipe");
    return 1;
  }
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe returns EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto pty = PtyPair::open(error);
  if (!pty) {
    std::fprintf(stderr, "corvana-device-sim: %s\n", error.c_str());
    return 1;
  }
  if (const std::string why = make_link(options.link, pty->slave_name()); !why.empty()) {
    std::fprintf(stderr, "corvana-device-sim: %s\n", why.c_str());
    return 1;
  }
  // Printed only once the handlers and the link are in place, so whoever waits for this line can
  // open the link or send signals. The flush matters because stdout is fully buffered when it is a
  // pipe.
  std::printf("ready %s\n", pty->slave_name().c_str());
  std::fflush(stdout);

  DeviceSimulator device(options, std::move(*pty), signal_pipe[0], log);
  const int status = device.run();
  if (log && log != stderr) std::fclose(log);
  return status;
}
