#pragma once
// Test fixture: the Socket.IO test server (tests/peers/socketio_server.js)
// as a child process, over ws or over wss with a throwaway CA made for this
// fixture alone.
//
// Construction starts node on a free loopback port and waits until it
// listens; destruction stops and reaps it and removes the fixture's folder,
// also when a test fails half-way. Should the test process itself die, the
// server ends when its standard input closes.
//
// The control calls talk to the server's loopback control port through
// libcurl directly, so they never depend on the client under test. Calls
// that wait (wait_events, wait_clients, ...) block in the server's answer,
// not in a polling loop.
//
// Thread contract: one thread constructs, restarts and destroys the
// fixture; the control calls may be used from any thread meanwhile.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace corvana::test {

class SocketIoPeer {
 public:
  enum class Cert {
    Server,     // valid for localhost and 127.0.0.1, signed by ca_file()
    WrongHost,  // valid only for wrong-host.invalid, signed by ca_file()
  };
  struct Options {
    bool tls = false;
    Cert cert = Cert::Server;
    std::optional<std::chrono::milliseconds> ping_interval;
    std::optional<std::chrono::milliseconds> ping_timeout;
    bool echo = false;
    std::vector<std::string> extra_args;
  };

  SocketIoPeer();
  explicit SocketIoPeer(Options options);
  ~SocketIoPeer();
  SocketIoPeer(const SocketIoPeer&) = delete;
  SocketIoPeer& operator=(const SocketIoPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string url() const;
  std::string ca_file() const;
  std::string other_ca_file() const;
  const std::string& dir() const { return dir_.path(); }

  // Ends the server (the port stops listening); start() brings it back on
  // the same port with the same options. restart() does both.
  void stop() noexcept;
  void start();
  void restart();

  // ---- control calls; `to` is a socket id, unset means every client ----
  nlohmann::ordered_json clients() const;
  // The connected clients once there are at least `count` (or at the time-out).
  nlohmann::ordered_json wait_clients(std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int emit(const std::string& event, const nlohmann::ordered_json& arg,
           const std::optional<std::string>& to = std::nullopt) const;
  // Emits `event` with `arg` `count` times in a row, as fast as the server can.
  int flood(const std::string& event, const nlohmann::ordered_json& arg, std::size_t count,
            const std::optional<std::string>& to = std::nullopt) const;
  int emit_without_arg(const std::string& event, const std::optional<std::string>& to = std::nullopt) const;
  int disconnect_client(const std::optional<std::string>& to = std::nullopt) const;  // packet 41
  int cut_transport(const std::optional<std::string>& to = std::nullopt) const;      // no packet
  int send_raw(const std::string& frame, const std::optional<std::string>& to = std::nullopt) const;
  // Emits `event` with a string argument sized so that the websocket message
  // is exactly `bytes` long (the server builds it; nothing that big crosses
  // the control channel).
  int emit_sized(std::size_t bytes, const std::string& event = "big",
                 const std::optional<std::string>& to = std::nullopt) const;
  // Members: echo, silent, refuse, record (booleans), accept_delay_ms (a
  // number: how long the server holds each namespace connect).
  void set_mode(const nlohmann::ordered_json& mode) const;
  // Every event received: [{sid, event, args, raw}], oldest first.
  nlohmann::ordered_json events() const;
  // The events once there are at least `count` (or at the time-out).
  nlohmann::ordered_json wait_events(std::size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Every raw packet received: [{sid, engine_id, raw}].
  nlohmann::ordered_json packets() const;
  // {events, connections, disconnects: [{sid, reason}]}.
  nlohmann::ordered_json stats() const;
  nlohmann::ordered_json wait_disconnects(std::size_t count,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void reset() const;
  // Counts events; the target-th is answered with "bench_done" to its sender.
  void bench(std::size_t target) const;

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  int control_count(const std::string& path, const nlohmann::ordered_json& body) const;

  Options options_;
  TempDir dir_{"corvana-sio"};
  ChildProcess process_;  // its stdin closing makes the server end by itself
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace corvana::test
