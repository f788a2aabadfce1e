// Socket.IO client measurements against the Node test server:
//  1. emit rate: "/ul_datastream"-shaped events per second of SocketIoClient
//     and of the official JavaScript client, same server, same payload, one
//     run each, reported as a ratio (target: at least 1.0);
//  2. round-trip latency of an emit echoed by the server, p50 and p99.
//
// Usage: socketio_bench [--events N] [--round-trips M] [--samples S] [--tls]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/socketio_client.h"
#include "support/socketio_peer.h"

// Times a C++ Socket.IO client and a Node one against the same test server, then the round trip of
// echoed emits. main builds one payload, hands it to cpp_emit_rate in memory and to js_emit_rate
// as a file, and divides the two rates. Each rate function tells the peer how many events to
// expect before any are sent. Server replies arrive in the client's event handlers, which pass
// them to the waiting main thread through Signal objects.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// One live batch as the capture worker sends it: `samples` stream samples.
Json stream_payload(int samples) {
  Json p = Json::object();
  p["id"] = "QX0014567656729";
  p["pkt"] = Json::array();
  p["s1"] = Json::array();
  p["s2"] = Json::array();
  p["s3"] = Json::array();
  // Values go out as decimal strings: i = 2 gives "1020", "8074", "8974" and "12010". The s2
  // column gains a minus sign from i = 693 on.
  for (int i = 0; i < samples; ++i) {
    p["pkt"].push_back(std::to_string(1000 + 10 * i));
    p["s1"].push_back(std::to_string(8000 + 37 * i));
    p["s2"].push_back(std::to_string(9000 - 13 * i));
    p["s3"].push_back(std::to_string(12000 + 5 * i));
  }
  p["captureprogress"] = 42;
  return p;
}

// Runs a command and returns its standard output.
std::optional<std::string> run_capture(std::vector<std::string> args) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 puts on its
  // standard output does not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // Once the child is spawned, the parent must drop its own write end, or the read loop below
  // would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  // Drain the pipe before waiting for the child: one that fills the pipe blocks until somebody
  // reads, so waiting first could hang.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Holds only the latest value, not a queue: a value overwritten before the waiter looks is lost,
// so callers keep one awaited reply outstanding.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  long long value = -1;

  // Notifies after the lock is released, so that a woken waiter need not block on the mutex again.
  void set(long long v) {
    {
      std::lock_guard lk(m);
      value = v;
    }
    cv.notify_all();
  }
  // The predicate is tested before sleeping, so a value set before the call still counts. Returns
  // false on timeout.
  bool wait_for_value(long long v, std::chrono::seconds timeout) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, timeout, [&] { return value == v; });
  }
};

// The clock stops when the server's count comes back, not when the last emit returns, so events
// still queued in the client are paid for.
double cpp_emit_rate(corvana::net::SocketIoClient& client, Signal& done, const corvana::test::SocketIoPeer& peer,
                     const Json& payload, int events) {
  peer.bench(static_cast<std::size_t>(events));
  // Clears the previous run's count. With --events 1500 the warm-up leaves 1500 here, which would
  // end the measured run's wait at once.
  done.set(-1);
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    if (!client.emit("/ul_datastream", payload)) {
      std::cerr << "emit failed\n";
      std::exit(1);
    }
  }
  if (!done.wait_for_value(events, std::chrono::seconds(120))) {
    std::cerr << "the server did not count every event\n";
    std::exit(1);
  }
  return events / std::chrono::duration<double>(Clock::now() - start).count();
}

// The rate is the one the script prints as JSON, so Node's start-up is not timed on this side.
double js_emit_rate(const corvana::test::SocketIoPeer& peer, const std::string& payload_file, int events,
                    bool tls) {
  peer.bench(static_cast<std::size_t>(events));
  std::vector<std::string> args = {"node", std::string(CORVANA_BENCH_NET_DIR) + "/js_emit_rate.js", peer.url(),
                                   std::to_string(events), payload_file};
  if (tls) args.push_back(peer.ca_file());
  const auto out = run_capture(args);
  if (!out) {
    std::cerr << "the JavaScript client failed (is tests/peers/node_modules installed?)\n";
    std::exit(1);
  }
  return nlohmann::json::parse(*out)["rate"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  int events = 50000;
  int round_trips = 5000;
  int samples = 10;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for an option.
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--events") events = next();
    else if (a == "--round-trips") round_trips = next();
    else if (a == "--samples") samples = next();
    else if (a == "--tls") tls = true;
    else {
      std::cerr << "usage: socketio_bench [--events N] [--round-trips M] [--samples S] [--tls]\n";
      return 2;
    }
  }

  corvana::test::SocketIoPeer::Options options;
  options.tls = tls;
  corvana::test::SocketIoPeer peer(options);
  peer.set_mode({{"record", false}});

  const Json payload = stream_payload(samples);
  const std::string payload_text = payload.dump();
  const std::string payload_file = peer.dir() + "/payload.json";
  // The temporary stream is flushed and closed at the end of this statement, before Node opens the
  // file.
  std::ofstream(payload_file) << payload_text;

  corvana::net::SocketIoClient client(tls ? std::optional(peer.ca_file()) : std::nullopt);
  Signal done;
  Signal echoed;
  client.on("bench_done", [&](const std::optional<Json>& arg) {
    done.set(arg && arg->contains("count") ? (*arg)["count"].get<long long>() : 0);
  });
  // Round trips are numbered from 0, so -2 for a missing argument can never match one.
  client.on("echo_ping", [&](const std::optional<Json>& arg) { echoed.set(arg ? arg->get<long long>() : -2); });
  if (!client.connect(peer.url(), std::chrono::seconds(5))) {
    std::cerr << "cannot connect to the test server\n";
    return 1;
  }

  // Warm-up of both clients (JIT, TLS session, allocator).
  js_emit_rate(peer, payload_file, std::min(events, 2000), tls);
  cpp_emit_rate(client, done, peer, payload, std::min(events, 2000));

  const double js = js_emit_rate(peer, payload_file, events, tls);
  const double cpp = cpp_emit_rate(client, done, peer, payload, events);
  std::printf("emit rate, %d \"/ul_datastream\" events of %zu bytes over %s:\n", events, payload_text.size(),
              tls ? "wss" : "ws");
  std::printf("  socket.io-client (node): %10.0f events/s\n", js);
  std::printf("  SocketIoClient:          %10.0f events/s\n", cpp);
  std::printf("  ratio SocketIoClient / socket.io-client: %.2f\n", cpp / js);

  peer.set_mode({{"echo", true}});
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(round_trips));
  // One ping is in flight at a time, and each carries its own number, so an earlier echo cannot
  // satisfy a later wait.
  for (int i = 0; i < round_trips; ++i) {
    const auto start = Clock::now();
    client.emit("echo_ping", i);
    if (!echoed.wait_for_value(i, std::chrono::seconds(10))) {
      std::cerr << "no echo for round trip " << i << "\n";
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Needs sorted input and rounds the index down: of 5000 samples, p50 is element 2499 and p99
  // element 4949.
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
  std::printf("round trip of an echoed emit, %d samples: p50 %.0f us, p99 %.0f us\n", round_trips, pct(0.50),
              pct(0.99));
  return 0;
}
