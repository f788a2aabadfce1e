// Where a Socket.IO address leads: scheme, host, port, Host header and
// namespace, and the addresses that cannot be used, with the text a
// connect_error handler then receives.
#include <gtest/gtest.h>

#include <string>

#include "net/socketio_url.h"

namespace corvana::net {
namespace {

TEST(SocketIoUrl, ReadsSchemeHostPortAndNamespace) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::string port;
    std::string host_header;
    std::string nsp;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", false, "127.0.0.1", "3000", "127.0.0.1:3000", "/"},
      {"ws://linker.example", false, "linker.example", "80", "linker.example:80", "/"},
      {"https://linker.example", true, "linker.example", "443", "linker.example:443", "/"},
      {"wss://linker.example:8443/", true, "linker.example", "8443", "linker.example:8443", "/"},
      {"HTTPS://Linker.example", true, "Linker.example", "443", "Linker.example:443", "/"},
      {"http://h/admin", false, "h", "80", "h:80", "/admin"},
      {"http://h:81/admin/room//", false, "h", "81", "h:81", "/admin/room"},
      {"http://h/admin?ids=1,2#top", false, "h", "80", "h:80", "/admin"},
      {"http://h?token=x/y", false, "h", "80", "h:80", "/"},
      {"http://h#/frag", false, "h", "80", "h:80", "/"},
      {"http://h//", false, "h", "80", "h:80", "/"},
      {"https://user:secret@h:444/ns", true, "h", "444", "h:444", "/ns"},
      {"http://[::1]:3000/ns", false, "::1", "3000", "[::1]:3000", "/ns"},
      {"wss://[fe80::1]", true, "fe80::1", "443", "[fe80::1]:443", "/"},
      {"http://h:1", false, "h", "1", "h:1", "/"},
      {"http://h:65535", false, "h", "65535", "h:65535", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto ep = socketio::parse_url(c.url);
    ASSERT_TRUE(ep) << ep.error;
    EXPECT_EQ(ep.value->tls, c.tls);
    EXPECT_EQ(ep.value->host, c.host);
    EXPECT_EQ(ep.value->port, c.port);
    EXPECT_EQ(ep.value->host_header, c.host_header);
    EXPECT_EQ(ep.value->nsp, c.nsp);
  }
}

TEST(SocketIoUrl, RefusesAddressesThatCannotBeUsed) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"", "address without a scheme: "},
      {"127.0.0.1:3000", "address without a scheme: 127.0.0.1:3000"},
      {"http:/h", "address without a scheme: http:/h"},
      {"ftp://h", "unsupported scheme: ftp"},
      {"://h", "unsupported scheme: "},
      {"http://", "address without a host: http://"},
      {"http://:3000/ns", "address without a host: http://:3000/ns"},
      {"http://user@/ns", "address without a host: http://user@/ns"},
      {"http://[]:80", "address without a host: http://[]:80"},
      {"http://h:", "invalid port in address: http://h:"},
      {"http://h:0", "invalid port in address: http://h:0"},
      {"http://h:65536", "invalid port in address: http://h:65536"},
      {"http://h:123456", "invalid port in address: http://h:123456"},
      {"http://h:-1", "invalid port in address: http://h:-1"},
      {"http://h:80x", "invalid port in address: http://h:80x"},
      {"http://h: 80", "invalid port in address: http://h: 80"},
      {"http://[::1", "malformed address: http://[::1"},
      {"http://[::1]3000", "malformed address: http://[::1]3000"},
      {"http://[::1]:", "invalid port in address: http://[::1]:"},
      {"http://::1:3000", "malformed address: http://::1:3000"},
      {"http://h/a,b", "malformed address: http://h/a,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto ep = socketio::parse_url(c.url);
    EXPECT_FALSE(ep);
    EXPECT_EQ(ep.error, c.error);
  }
}

}  // namespace
}  // namespace corvana::net
