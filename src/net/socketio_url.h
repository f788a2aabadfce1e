#pragma once
// Where a Socket.IO URL leads: http/https/ws/wss, host (an IPv6 literal in
// brackets), port, and the namespace named by the path. The query and
// fragment are not used: the client always asks for the websocket target.
//
// Pure function without state; any thread may call it. A URL that cannot be
// used gives an error text naming it, never an exception.

#include <string>
#include <string_view>

#include "net/engineio_packet.h"

namespace corvana::net::socketio {

struct Endpoint {
  bool tls = false;         // https or wss
  std::string host;         // without brackets
  std::string port;         // 80 or 443 unless the URL names one
  std::string host_header;  // host:port, brackets around an IPv6 address
  std::string nsp = "/";    // the path without trailing slashes; "/" when empty
};

// Scheme and host are required; user information before '@' is skipped. An
// IPv6 address needs its brackets; a namespace cannot hold a comma.
engineio::Decoded<Endpoint> parse_url(std::string_view url);

}  // namespace corvana::net::socketio
