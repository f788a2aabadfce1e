#pragma once
// The HTTP CONNECT exchange that opens a tunnel through a proxy: the request
// the client writes, and the reading of the proxy's answer head. What flows
// afterwards (TLS, the websocket) is the server's business, not the proxy's.
//
// Pure functions without state; any thread may call them. A malformed or
// refusing answer gives an error text, never an exception; texts never carry
// the Proxy-Authorization.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/host_port.h"

namespace corvana::net::http_connect {

// An answer head longer than this (status line and headers) is refused
// rather than buffered without end.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

// "CONNECT host:port HTTP/1.1" with Host and, when given, the
// Proxy-Authorization value ("Basic ...").
std::string request(const HostPort& target, const std::optional<std::string>& authorization);

struct Answer {
  int status = 0;     // the proxy's status, 0 when the head was not HTTP
  std::string error;  // empty exactly when the tunnel is open (a 2xx)
};

// Reads the answer head: everything up to and including the blank line.
Answer read_answer(std::string_view head);

}  // namespace corvana::net::http_connect
