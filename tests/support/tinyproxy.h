#pragma once
// Test fixture: a real HTTP proxy (Debian's tinyproxy) as a child process on
// loopback, with its own configuration and log file in a fresh folder.
//
// Construction writes the configuration (a ConnectPort line per allowed
// port, BasicAuth when credentials are given), starts tinyproxy in the
// foreground on a free port and waits until its log says it accepts
// connections; destruction stops and reaps it and removes the folder.
//
// The log is the proof that traffic went through the proxy: connects()
// lists the CONNECT requests it received.
//
// Thread contract: one thread constructs, stops, starts and destroys it; the
// const calls may be used from any thread meanwhile.

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace corvana::test {

class TinyProxy {
 public:
  struct Credentials {
    std::string user;
    std::string password;
  };
  struct Options {
    std::vector<int> connect_ports;          // CONNECT allowed only to these; empty: none allowed
    std::optional<Credentials> basic_auth;  // proxy login required when set
  };

  explicit TinyProxy(Options options);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or with "user:password@" when given.
  std::string url(const std::optional<Credentials>& login = std::nullopt) const;

  // Ends the proxy (its port stops listening); start() brings it back on
  // the same port.
  void stop() noexcept;
  void start();

  // The whole log so far.
  std::string log() const;
  // The targets ("host:port") of the CONNECT requests in the log, oldest first.
  std::vector<std::string> connects() const;

 private:
  Options options_;
  TempDir dir_{"corvana-proxy"};
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace corvana::test
