#pragma once
// The host and port of an address's authority ("host", "host:port",
// "[v6]", "[v6]:port"), read one way for every address the linker dials:
// the Socket.IO server, a proxy, and the target of a CONNECT tunnel.
//
// An IPv6 address needs its brackets: without them its last group cannot be
// told apart from a port, so "::1:3000" is refused rather than guessed at.
// User information before '@' is the caller's to remove first.
//
// Thread contract: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace corvana::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // decimal, 1 to 65535

  // host:port, brackets around an IPv6 address: the form of a Host header
  // and of a CONNECT request's target.
  std::string authority() const;
};

enum class HostPortError { None, Malformed, NoHost, BadPort };

struct HostPortRead {
  std::optional<HostPort> value;
  HostPortError error = HostPortError::None;  // set exactly when value is empty
};

// `default_port` when the authority names none.
HostPortRead read_host_port(std::string_view authority, std::string_view default_port);

}  // namespace corvana::net
