#pragma once
// One request to a test peer's control endpoint (the HTTPS backend's
// /__control/..., the Socket.IO server's control port), through libcurl
// directly so that the fixtures never depend on the client under test.
//
// Thread contract: free functions, safe from any thread.

#include <chrono>
#include <string>

namespace corvana::test {

struct PeerControlRequest {
  std::string method = "GET";  // "POST" sends `body` as JSON
  std::string url;
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::string ca_file;  // for https: the only CA trusted, with full verification
  std::string resolve;  // "host:port:address" (CURLOPT_RESOLVE), for a host name the CA vouches for
};

// The answer's body. Throws std::runtime_error("<who>: control <what>: ...")
// unless the peer answered 200.
std::string peer_control(const std::string& who, const std::string& what, const PeerControlRequest& request);

// `text` percent-encoded for a query string.
std::string url_escape(const std::string& text);

}  // namespace corvana::test
