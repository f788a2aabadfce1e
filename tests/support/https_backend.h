#pragma once
// Test fixture: the local HTTPS backend (tests/peers/https_backend.py) as a
// child process, with a throwaway CA made for this fixture alone.
//
// Construction makes the CA in a fresh temporary folder, starts the backend on
// a free loopback port and waits until it listens; destruction stops and reaps
// the process and removes the folder, also when a test fails half-way. Should
// the test process itself die, the backend ends when its standard input
// closes.
//
// The control calls (set_route, requests, ...) talk to the backend over TLS
// with full verification, through libcurl directly, so they never depend on
// the client under test.
//
// Thread contract: one thread constructs and destroys the fixture; the const
// accessors and the control calls may be used from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace corvana::test {

// How one route answers. Defaults: the body as given, with its Content-Length.
struct RouteOptions {
  std::string method;  // "GET", "POST", ...; empty answers every method
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order
  std::chrono::milliseconds delay{0};                        // before the answer
  bool chunked = false;                  // Transfer-Encoding: chunked
  std::size_t chunk_size = 4096;         // bytes per chunk when chunked
  bool no_content_length = false;        // body ends when the connection closes
  std::optional<std::uint64_t> content_length;  // sent whatever the body's size
  std::optional<std::uint64_t> close_after;     // drop the connection after this many bytes
  std::optional<std::uint64_t> pause_after;     // stall after this many bytes ...
  std::chrono::milliseconds pause{0};           // ... for this long
  std::optional<std::uint64_t> generated_size;  // body of generated_body(n) instead of `body`
  std::optional<std::string> body_file;         // body read from this file instead
  bool drop = false;                            // close the connection without an answer
};

class HttpsBackend {
 public:
  enum class Cert {
    Server,     // valid for localhost and 127.0.0.1, signed by ca_file()
    WrongHost,  // valid only for wrong-host.invalid, signed by ca_file()
  };
  struct Options {
    Cert cert = Cert::Server;
    std::vector<std::string> extra_args;  // e.g. the --demo-* flags
  };

  HttpsBackend();
  explicit HttpsBackend(Options options);
  ~HttpsBackend();
  HttpsBackend(const HttpsBackend&) = delete;
  HttpsBackend& operator=(const HttpsBackend&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", no trailing slash.
  std::string url() const;
  // The CA that signed the backend's certificates.
  std::string ca_file() const;
  // A CA that signed nothing the backend serves.
  std::string other_ca_file() const;
  // The fixture's own temporary folder (removed on destruction).
  const std::string& dir() const { return dir_.path(); }

  // Configures how `path` answers (a trailing "*" matches a path prefix).
  void set_route(const std::string& path, int status, const std::string& body,
                 const RouteOptions& options = {}) const;
  // Sends a raw route object (see https_backend.py for its members, among
  // them "sequence": a different answer for each request in turn).
  void set_route_json(const nlohmann::json& route) const;
  // Recorded requests, oldest first; only those for `path` when given.
  nlohmann::json requests(const std::optional<std::string>& path = std::nullopt) const;
  // Waits until a request for `path` has been recorded; false at the time-out.
  bool wait_for_request(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests() const;
  void reset() const;  // forgets requests and routes

  // The bytes the backend generates for RouteOptions::generated_size.
  static std::string generated_body(std::size_t size);

 private:
  std::string control(const std::string& method, const std::string& name,
                      const std::string& body) const;

  TempDir dir_{"corvana-https"};
  ChildProcess process_;  // its stdin closing makes the backend end by itself
  int port_ = 0;
  std::string control_host_;  // the name the certificate is valid for
};

}  // namespace corvana::test
