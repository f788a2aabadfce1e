/*
 * Runs a Node Socket.IO server as a child process and drives it through a second, plain HTTP
 * control port. start() reads both ports from the server's first output line, and the other calls
 * depend on them. Calls that act on clients build a JSON body and return the server's "sent"
 * count; queries and waits return parsed JSON. The server can be stopped and started again on the
 * same object, which keeps its options, certificates and port.
 */
#include "support/socketio_peer.h"

#include <stdexcept>

#include "support/peer_control.h"
#include "support/peer_files.h"

namespace corvana::test {
namespace {

constexpr auto kStartWait = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("SocketIoPeer: " + what); }

// Starts from an explicit object because a default JSON value is null. Without `to` the body is
// {}, so no client is named.
nlohmann::ordered_json target_body(const std::optional<std::string>& to) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (to) body["to"] = *to;
  return body;
}

}  // namespace

SocketIoPeer::SocketIoPeer() : SocketIoPeer(Options{}) {}

SocketIoPeer::SocketIoPeer(Options options) : options_(std::move(options)) {
  // Made once here and not in start(), so a restarted server shows the same certificate and
  // clients can go on trusting the same CA.
  if (options_.tls) make_test_ca(dir_.path());
  start();
}

SocketIoPeer::~SocketIoPeer() = default;

void SocketIoPeer::start() {
  // Does nothing while the server runs, so changed state takes effect only after stop().
  if (process_.running()) return;
  // port_ holds the last reported port, so a later start asks for the same one and url() stays
  // valid for clients that reconnect.
  std::vector<std::string> args = {"node", peer_file("socketio_server.js"), "--port", std::to_string(port_)};
  if (options_.tls) {
    const std::string stem = dir_ / (options_.cert == Cert::WrongHost ? "wrong_host" : "server");
    args.insert(args.end(), {"--cert", stem + ".pem", "--key", stem + ".key"});
  }
  if (options_.ping_interval) {
    args.insert(args.end(), {"--ping-interval", std::to_string(options_.ping_interval->count())});
  }
  if (options_.ping_timeout) {
    args.insert(args.end(), {"--ping-timeout", std::to_string(options_.ping_timeout->count())});
  }
  if (options_.echo) args.emplace_back("--echo");
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // Held in a local until the start line has been read: a start that fails throws before process_
  // is replaced.
  ChildProcess process({.argv = std::move(args), .pipe_stdin = true, .pipe_stdout = true});

  // The start line is {"port":P,"control_port":C,...}.
  std::string line;
  switch (process.read_line(line, kStartWait)) {
    case ChildProcess::LineEnd::TimedOut: fail("the server did not report its ports in time");
    case ChildProcess::LineEnd::Closed:
      fail("the server ended before it listened (is tests/peers/node_modules installed? run scripts/setup)");
    case ChildProcess::LineEnd::Line: break;
  }
  // With exceptions off, text that is not JSON gives a discarded value, so the bad line can be
  // shown in the error.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.contains("port") || !j.contains("control_port")) {
    fail("unexpected start line: " + line);
  }
  port_ = j["port"].get<int>();
  control_port_ = j["control_port"].get<int>();
  process_ = std::move(process);
}

void SocketIoPeer::stop() noexcept { process_.stop(); }

void SocketIoPeer::restart() {
  // Must come first, since start() returns at once while the old process runs.
  stop();
  start();
}

std::string SocketIoPeer::url() const {
  return (options_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}
std::string SocketIoPeer::ca_file() const { return dir_ / "ca.pem"; }
std::string SocketIoPeer::other_ca_file() const { return dir_ / "other_ca.pem"; }

std::string SocketIoPeer::control(const std::string& method, const std::string& path,
                                  const std::string& body, std::chrono::milliseconds timeout) const {
  // Plain HTTP also when the server itself uses TLS, so no CA is passed. `path` begins with its
  // slash, and it also appears in the error text.
  return peer_control("SocketIoPeer", path,
                      {.method = method,
                       .url = "http://127.0.0.1:" + std::to_string(control_port_) + path,
                       .body = body,
                       .timeout = timeout});
}

// An answer of {"sent":2} gives 2. One without "sent" throws, as null does not convert to int, and
// so is not mistaken for 0.
int SocketIoPeer::control_count(const std::string& path, const nlohmann::ordered_json& body) const {
  return nlohmann::ordered_json::parse(control("POST", path, body.dump()))["sent"].get<int>();
}

nlohmann::ordered_json SocketIoPeer::clients() const {
  return nlohmann::ordered_json::parse(control("GET", "/clients", ""));
}

nlohmann::ordered_json SocketIoPeer::wait_clients(std::size_t count, std::chrono::milliseconds timeout) const {
  // The request may take 10 s longer than the wait itself, so the server can answer at its own
  // limit before libcurl gives up: a 5 s wait sends timeout=5000 and allows 15 s.
  const auto answer = nlohmann::ordered_json::parse(
      control("GET", "/clients/wait?count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout.count()),
              "", timeout + std::chrono::seconds(10)));
  return answer["clients"];
}

int SocketIoPeer::emit(const std::string& event, const nlohmann::ordered_json& arg,
                       const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["event"] = event;
  body["arg"] = arg;
  return control_count("/emit", body);
}

// The whole burst is one control request; the count travels in the body, so the sending loop is
// not slowed by a round trip per event.
int SocketIoPeer::flood(const std::string& event, const nlohmann::ordered_json& arg, std::size_t count,
                        const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["event"] = event;
  body["count"] = count;
  body["arg"] = arg;
  return control_count("/flood", body);
}

// Leaves "arg" out altogether, which differs from emit() with a null argument: that sends
// "arg":null.
int SocketIoPeer::emit_without_arg(const std::string& event, const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["event"] = event;
  return control_count("/emit", body);
}

int SocketIoPeer::disconnect_client(const std::optional<std::string>& to) const {
  return control_count("/disconnect", target_body(to));
}

int SocketIoPeer::cut_transport(const std::optional<std::string>& to) const {
  return control_count("/cut", target_body(to));
}

// The frame travels inside a JSON string, so it must be valid UTF-8 or dump() throws.
int SocketIoPeer::send_raw(const std::string& frame, const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["data"] = frame;
  return control_count("/raw", body);
}

// Only the byte count is sent, so the control request stays small however large the event.
int SocketIoPeer::emit_sized(std::size_t bytes, const std::string& event, const std::optional<std::string>& to) const {
  auto body = target_body(to);
  body["event"] = event;
  body["bytes"] = bytes;
  return control_count("/big", body);
}

// The answer is dropped, but a refusal still throws from control().
void SocketIoPeer::set_mode(const nlohmann::ordered_json& mode) const { control("POST", "/mode", mode.dump()); }

nlohmann::ordered_json SocketIoPeer::events() const {
  return nlohmann::ordered_json::parse(control("GET", "/events", ""));
}

// Uses the same 10 s margin as wait_clients, and likewise returns only the list inside the answer.
nlohmann::ordered_json SocketIoPeer::wait_events(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto answer = nlohmann::ordered_json::parse(
      control("GET", "/events/wait?count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout.count()),
              "", timeout + std::chrono::seconds(10)));
  return answer["events"];
}

nlohmann::ordered_json SocketIoPeer::packets() const {
  return nlohmann::ordered_json::parse(control("GET", "/packets", ""));
}

nlohmann::ordered_json SocketIoPeer::stats() const {
  return nlohmann::ordered_json::parse(control("GET", "/stats", ""));
}

// Returns the whole answer, unlike the other two waits, which unwrap one member.
nlohmann::ordered_json SocketIoPeer::wait_disconnects(std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
  return nlohmann::ordered_json::parse(control(
      "GET", "/stats/wait?disconnects=" + std::to_string(count) + "&timeout=" + std::to_string(timeout.count()),
      "", timeout + std::chrono::seconds(10)));
}

void SocketIoPeer::reset() const { control("POST", "/reset", "{}"); }

void SocketIoPeer::bench(std::size_t target) const {
  // The double braces make an object, so a target of 500 is sent as {"target":500}.
  control("POST", "/bench", nlohmann::ordered_json{{"target", target}}.dump());
}

}  // namespace corvana::test
