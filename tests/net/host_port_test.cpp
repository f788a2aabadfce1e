// The one reader of an authority's host and port, which the Socket.IO
// address, the proxy address and the CONNECT target all go through.

#include "net/host_port.h"

#include <gtest/gtest.h>

#include "net/proxy_route.h"
#include "net/socketio_url.h"

namespace corvana::net {
namespace {

TEST(HostPort, ReadsNamesAddressesAndPorts) {
  struct Case {
    const char* authority;
    const char* host;  // nullptr: refused with `error`
    const char* port;
    const char* shown;
    HostPortError error;
  };
  const Case cases[] = {
      {"example.org", "example.org", "443", "example.org:443", HostPortError::None},
      {"example.org:8443", "example.org", "8443", "example.org:8443", HostPortError::None},
      {"127.0.0.1:1", "127.0.0.1", "1", "127.0.0.1:1", HostPortError::None},
      {"[::1]", "::1", "443", "[::1]:443", HostPortError::None},
      {"[::1]:3000", "::1", "3000", "[::1]:3000", HostPortError::None},
      {"[fe80::1]:65535", "fe80::1", "65535", "[fe80::1]:65535", HostPortError::None},
      // Without brackets the last group of an IPv6 address and a port look alike.
      {"::1", nullptr, nullptr, nullptr, HostPortError::Malformed},
      {"::1:3000", nullptr, nullptr, nullptr, HostPortError::Malformed},
      {"fe80::1", nullptr, nullptr, nullptr, HostPortError::Malformed},
      {"[::1", nullptr, nullptr, nullptr, HostPortError::Malformed},
      {"[::1]3000", nullptr, nullptr, nullptr, HostPortError::Malformed},
      {"", nullptr, nullptr, nullptr, HostPortError::NoHost},
      {":3000", nullptr, nullptr, nullptr, HostPortError::NoHost},
      {"[]:3000", nullptr, nullptr, nullptr, HostPortError::NoHost},
      {"example.org:", nullptr, nullptr, nullptr, HostPortError::BadPort},
      {"example.org:0", nullptr, nullptr, nullptr, HostPortError::BadPort},
      {"example.org:65536", nullptr, nullptr, nullptr, HostPortError::BadPort},
      {"example.org:+80", nullptr, nullptr, nullptr, HostPortError::BadPort},
      {"[::1]:", nullptr, nullptr, nullptr, HostPortError::BadPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    const HostPortRead read = read_host_port(c.authority, "443");
    EXPECT_EQ(read.error, c.error);
    ASSERT_EQ(read.value.has_value(), c.host != nullptr);
    if (!c.host) continue;
    EXPECT_EQ(read.value->host, c.host);
    EXPECT_EQ(read.value->port, c.port);
    EXPECT_EQ(read.value->authority(), c.shown);
  }
}

// The two address readers agree, since both ask the one above.
TEST(HostPort, TheSocketAddressAndTheProxyAgree) {
  for (const char* authority : {"::1:3000", "[::1]:3000", "host:99999", "host:3000"}) {
    SCOPED_TRACE(authority);
    const auto socket = socketio::parse_url(std::string("http://") + authority);
    const auto proxy = parse_proxy_url(std::string("http://") + authority, "https_proxy");
    EXPECT_EQ(socket.value.has_value(), proxy.proxy.has_value());
    if (socket.value && proxy.proxy) {
      EXPECT_EQ(socket.value->host_header, proxy.proxy->shown.substr(7));
    }
  }
}

}  // namespace
}  // namespace corvana::net
