/*
 * Splits an authority into host and port, and joins them again with brackets where the host
 * contains a colon. The port text starts as the default and is replaced when the authority names
 * one, so both go through the same range check at the end.
 */
#include "net/host_port.h"

#include <algorithm>

namespace corvana::net {

std::string HostPort::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

HostPortRead read_host_port(std::string_view authority, std::string_view default_port) {
  HostPort hp;
  std::string_view port = default_port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {std::nullopt, HostPortError::Malformed};
    hp.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {std::nullopt, HostPortError::Malformed};
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    hp.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // The split was at the last colon, so a colon still in the host means an IPv6 address without
    // brackets: "::1:3000" leaves "::1" and is refused.
    if (hp.host.find(':') != std::string::npos) return {std::nullopt, HostPortError::Malformed};
  }
  if (hp.host.empty()) return {std::nullopt, HostPortError::NoHost};
  // At most five digits keeps std::stoi from throwing, since 99999 fits an int. "host:" leaves an
  // empty port and is refused as BadPort, not given the default.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)
    return {std::nullopt, HostPortError::BadPort};
  hp.port = std::string(port);
  return {std::move(hp), HostPortError::None};
}

}  // namespace corvana::net
