// The pure pieces of the way through a proxy: the no_proxy list, the choice
// of proxy from the variables, and the CONNECT exchange's texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http_connect.h"
#include "net/no_proxy.h"
#include "net/proxy_route.h"

namespace corvana::net {
namespace {

TEST(NoProxy, MatchesLikeLibcurl) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      // "*" alone exempts everything; inside a list it is only a name.
      {"*", "socket.corvana.example", true},
      {" * ", "anything", true},
      {"a.example,*", "socket.corvana.example", false},
      // Names: itself and below, on a dot boundary, case-blind.
      {"corvana.example", "corvana.example", true},
      {"corvana.example", "socket.corvana.example", true},
      {"corvana.example", "notcorvana.example", false},
      {"corvana.example", "corvana.example.org", false},
      {".corvana.example", "socket.corvana.example", true},
      {".corvana.example", "corvana.example", true},
      {"corvana.example.", "Socket.CORVANA.example.", true},
      {"socket.corvana.example", "corvana.example", false},
      // Separators: commas and blanks, repeated or not.
      {"a.example, ,b.example\tc.example", "c.example", true},
      {"a.example,,b.example", "b.example", true},
      {"", "a.example", false},
      {".", "a.example", false},
      // The connection's port plays no part; an entry with a port or in
      // brackets matches nothing, as libcurl reads it.
      {"localhost", "localhost", true},
      {"localhost:8443", "localhost", false},
      {"127.0.0.1:9000", "127.0.0.1", false},
      {"[::1]", "::1", false},
      // Addresses: equal or inside the CIDR range; never a suffix match.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.11", false},
      {"0.0.1", "127.0.0.1", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/x", "10.0.0.1", false},
      {"::1", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.1", "::1", false},
      {"localhost", "127.0.0.1", false},  // no resolving: the name is compared as written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct) << "no_proxy=\"" << c.list << "\" host " << c.host;
  }
}

TEST(ProxyRoute, ReadsTheProxyUrl) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    std::optional<std::string> authorization;
    const char* shown;
  };
  const Case cases[] = {
      {"http://proxy.clinic:3128", "proxy.clinic", "3128", std::nullopt, "http://proxy.clinic:3128"},
      {"proxy.clinic:3128", "proxy.clinic", "3128", std::nullopt, "http://proxy.clinic:3128"},
      {"HTTP://proxy.clinic", "proxy.clinic", "1080", std::nullopt, "http://proxy.clinic:1080"},
      {"http://proxy.clinic:3128/", "proxy.clinic", "3128", std::nullopt, "http://proxy.clinic:3128"},
      {"http://[fd00::5]:3128", "fd00::5", "3128", std::nullopt, "http://[fd00::5]:3128"},
      {"http://alice:s3cret@proxy.clinic:3128", "proxy.clinic", "3128", "Basic YWxpY2U6czNjcmV0",
       "http://proxy.clinic:3128"},
      // Percent-escapes are decoded; an '@' in the password is escaped.
      {"http://al%69ce:p%40ss%3Aw@proxy.clinic:3128", "proxy.clinic", "3128", "Basic YWxpY2U6cEBzczp3",
       "http://proxy.clinic:3128"},
      {"http://alice@proxy.clinic:3128", "proxy.clinic", "3128", "Basic YWxpY2U6", "http://proxy.clinic:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto choice = parse_proxy_url(c.url, "https_proxy");
    ASSERT_TRUE(choice.proxy) << choice.error;
    EXPECT_EQ(choice.proxy->host, c.host);
    EXPECT_EQ(choice.proxy->port, c.port);
    EXPECT_EQ(choice.proxy->authorization, c.authorization);
    EXPECT_EQ(choice.proxy->shown, c.shown);
  }
}

TEST(ProxyRoute, UnusableUrlsAreErrorsThatHideTheCredentials) {
  const char* cases[] = {
      "socks5://alice:s3cret@proxy.clinic:1080",
      "https://alice:s3cret@proxy.clinic:3128",
      "http://alice:s3cret@:3128",
      "http://alice:s3cret@proxy.clinic:0",
      "http://alice:s3cret@proxy.clinic:65536",
      "http://alice:s3cret@proxy.clinic:31x8",
      "http://alice:s3cret@[fd00::5:3128",
      "http://alice:s3cret%4@proxy.clinic:3128",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    const auto choice = parse_proxy_url(url, "https_proxy");
    EXPECT_FALSE(choice.proxy);
    EXPECT_NE(choice.error.find("https_proxy"), std::string::npos) << choice.error;
    EXPECT_EQ(choice.error.find("s3cret"), std::string::npos) << choice.error;
    EXPECT_EQ(choice.error.find("alice"), std::string::npos) << choice.error;
  }
}

TEST(ProxyRoute, PicksTheSchemesVariableThenAllProxyUnlessExempt) {
  struct Case {
    const char* what;
    ProxySettings settings;
    bool tls;
    std::optional<std::string> shown;  // no value: straight to the server
  };
  const ProxySettings both{"http://plain:1", "http://secure:2", "http://all:3", std::nullopt};
  const Case cases[] = {
      {"wss takes https_proxy", both, true, "http://secure:2"},
      {"ws takes http_proxy", both, false, "http://plain:1"},
      {"all_proxy when the scheme's own is unset", {std::nullopt, std::nullopt, "http://all:3", std::nullopt},
       true, "http://all:3"},
      {"no variable", {}, true, std::nullopt},
      {"https_proxy is not for ws", {std::nullopt, "http://secure:2", std::nullopt, std::nullopt}, false,
       std::nullopt},
      {"exempt by no_proxy", {std::nullopt, "http://secure:2", std::nullopt, "corvana.example"}, true,
       std::nullopt},
      {"not exempt", {std::nullopt, "http://secure:2", std::nullopt, "other.example"}, true, "http://secure:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto choice = choose_proxy(c.settings, c.tls, "socket.corvana.example");
    EXPECT_TRUE(choice.error.empty()) << choice.error;
    EXPECT_EQ(choice.proxy ? std::optional(choice.proxy->shown) : std::nullopt, c.shown);
  }
  const auto bad = choose_proxy({std::nullopt, std::nullopt, "socks5://all:3", std::nullopt}, true, "h");
  EXPECT_FALSE(bad.proxy);
  EXPECT_NE(bad.error.find("all_proxy"), std::string::npos) << bad.error;
}

TEST(HttpConnect, RequestNamesTheServerAndCarriesTheCredentials) {
  EXPECT_EQ(http_connect::request(HostPort{"socket.corvana.example", "443"}, std::nullopt),
            "CONNECT socket.corvana.example:443 HTTP/1.1\r\nHost: socket.corvana.example:443\r\n"
            "User-Agent: corvana-linker\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(http_connect::request(HostPort{"::1", "8443"}, "Basic YWxpY2U6czNjcmV0"),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
            "User-Agent: corvana-linker\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(HttpConnect, OnlyA2xxOpensTheTunnel) {
  struct Case {
    const char* head;
    int status;
    const char* error;  // empty: the tunnel is open
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, ""},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", 200, ""},
      {"HTTP/1.1 204\r\n\r\n", 204, ""},
      {"HTTP/1.1 403 Access violation\r\nContent-Length: 10\r\n\r\n", 403,
       "the proxy refused the tunnel: 403 Access violation"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407,
       "the proxy refused the tunnel: 407 Proxy Authentication Required (its credentials are missing or not "
       "accepted)"},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", 401,
       "the proxy refused the tunnel: 401 Unauthorized (its credentials are missing or not accepted)"},
      {"HTTP/1.1 500 Unable to connect\r\n\r\n", 500, "the proxy refused the tunnel: 500 Unable to connect"},
      {"HTTP/1.1 302\r\n\r\n", 302, "the proxy refused the tunnel: 302"},
      {"HTTP/1.1 502 Bad\x1b[31m gate\r\n\r\n", 502, "the proxy refused the tunnel: 502 Bad?[31m gate"},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, "the proxy did not answer CONNECT in HTTP"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, "the proxy did not answer CONNECT in HTTP"},
      {"HTTP/1.1 20 OK\r\n\r\n", 0, "the proxy did not answer CONNECT in HTTP"},
      {"", 0, "the proxy did not answer CONNECT in HTTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto answer = http_connect::read_answer(c.head);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error, c.error);
  }
}

}  // namespace
}  // namespace corvana::net
