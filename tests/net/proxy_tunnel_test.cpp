// Both network clients through a real HTTP proxy (tinyproxy on loopback):
// the websocket over its CONNECT tunnel, and libcurl's HTTPS requests, which
// read the same variables. The proxy's log proves what went through it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "net/https_client.h"
#include "net/socketio_client.h"
#include "platform/settings.h"
#include "support/console_capture.h"
#include "support/https_backend.h"
#include "support/silent_listener.h"
#include "support/socketio_peer.h"
#include "support/tinyproxy.h"

namespace corvana::net {
namespace {

using namespace std::chrono_literals;

// The proxy variables of this process, as the clients read them.
void set_variable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}
void unset_variable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes it
#else
  ::unsetenv(name);
#endif
}
using test::ConsoleCapture;
using test::HttpsBackend;
using test::SocketIoPeer;
using test::TinyProxy;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
const TinyProxy::Credentials kLogin{"alice", "s3cret-Pr0xy"};
const TinyProxy::Credentials kWrongLogin{"alice", "wr0ng-Pr0xy"};
// Base64 of each "user:password", as a Proxy-Authorization would carry it.
constexpr const char* kEncodedLogins[] = {"YWxpY2U6czNjcmV0LVByMHh5", "YWxpY2U6d3Iwbmc"};

enum class Client { SocketIo, Https };

std::string name_of(Client c) { return c == Client::SocketIo ? "SocketIo" : "Https"; }

struct Case {
  const char* name;
  bool login_required = false;                    // the proxy's BasicAuth
  std::optional<TinyProxy::Credentials> login;    // in the proxy URL
  bool allow_server_port = true;                  // a ConnectPort line for the server
  std::optional<std::string> no_proxy;  // "{port}" stands for the server's port
  bool proxy_running = true;
  bool reaches_server = true;
  bool through_proxy = true;  // checked when the server was reached
  const char* failure = "";   // part of the websocket's failure text
};

const Case kCases[] = {
    {.name = "ThroughTheProxy"},
    {.name = "NoProxyForOtherHosts", .no_proxy = "other.example,10.0.0.0/8"},
    {.name = "NoProxyNamesTheServer", .no_proxy = "other.example, localhost,127.0.0.1", .through_proxy = false},
    {.name = "NoProxyStar", .no_proxy = "*", .through_proxy = false},
    // libcurl reads no entry with a port, and neither does the websocket.
    {.name = "NoProxyEntryWithAPortIsNotRead", .no_proxy = "localhost:{port},127.0.0.1:{port}"},
    {.name = "ProxyStopped", .proxy_running = false, .reaches_server = false, .failure = "connecting to the proxy"},
    {.name = "ProxyRefusesThePort",
     .allow_server_port = false,
     .reaches_server = false,
     .failure = "the proxy refused the tunnel: 403"},
    {.name = "LoginGiven", .login_required = true, .login = kLogin},
    {.name = "LoginMissing",
     .login_required = true,
     .reaches_server = false,
     .failure = "407 Proxy Authentication Required (its credentials are missing or not accepted)"},
    {.name = "LoginWrong",
     .login_required = true,
     .login = kWrongLogin,
     .reaches_server = false,
     .failure = "(its credentials are missing or not accepted)"},
};

class ProxyTest : public ::testing::TestWithParam<std::tuple<Case, Client>> {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<SocketIoPeer>(SocketIoPeer::Options{.tls = true});
    backend_ = std::make_unique<HttpsBackend>();
  }
  static void TearDownTestSuite() {
    server_.reset();
    backend_.reset();
  }
  void SetUp() override {
    for (const char* v : kProxyVariables) unset_variable(v);
  }
  void TearDown() override {
    for (const char* v : kProxyVariables) unset_variable(v);
  }

  // The proxy variables as the linker reads them.
  static ProxySettings proxy_settings() {
    const EnvLookup real = [](const char* name) -> std::optional<std::string> {
      if (const char* v = std::getenv(name)) return std::string(v);
      return std::nullopt;
    };
    return load_settings(real, Os::Linux, "/").proxy;
  }

  static inline std::unique_ptr<SocketIoPeer> server_;
  static inline std::unique_ptr<HttpsBackend> backend_;
};

TEST_P(ProxyTest, GoesThroughTheProxyTheVariablesName) {
  const auto& [c, client] = GetParam();
  const int server_port = client == Client::SocketIo ? server_->port() : backend_->port();
  TinyProxy proxy({.connect_ports = {c.allow_server_port ? server_port : server_port + 1},
                   .basic_auth = c.login_required ? std::optional(kLogin) : std::nullopt});
  if (!c.proxy_running) proxy.stop();
  set_variable("https_proxy", proxy.url(c.login));
  if (c.no_proxy) {
    std::string list = *c.no_proxy;
    for (auto at = list.find("{port}"); at != std::string::npos; at = list.find("{port}"))
      list.replace(at, 6, std::to_string(server_port));
    set_variable("no_proxy", list);
  }

  ConsoleCapture console;
  testing::internal::CaptureStderr();
  bool reached = false;
  std::string failure;
  if (client == Client::SocketIo) {
    SocketIoClient sio(server_->ca_file(), {}, proxy_settings());
    sio.on_connect_error([&](const std::string& message) { failure = message; });
    reached = sio.connect(server_->url(), 10s);
  } else {
    backend_->set_route("/proxied", 200, "through");
    const auto result = HttpsClient(backend_->ca_file()).get(backend_->url() + "/proxied", {.total = 10s});
    reached = !result.network_failure() && result.status == 200 && result.body == "through";
    failure = result.error_text;
  }
  const std::string printed = console.text() + testing::internal::GetCapturedStderr();

  ASSERT_EQ(reached, c.reaches_server) << failure << "\n" << printed << proxy.log();
  const std::string target = (client == Client::SocketIo ? "localhost:" : "127.0.0.1:") + std::to_string(server_port);
  if (c.reaches_server) {
    const auto tunnels = proxy.connects();
    if (c.through_proxy) {
      EXPECT_EQ(tunnels, std::vector<std::string>{target}) << proxy.log();
    } else {
      EXPECT_TRUE(tunnels.empty()) << proxy.log();
    }
  } else if (client == Client::SocketIo) {
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    // The console names the proxy, never its login.
    EXPECT_NE(printed.find(proxy.url()), std::string::npos) << printed;
  }
  for (const auto& secret : {kLogin.password, kWrongLogin.password, std::string(kEncodedLogins[0]),
                             std::string(kEncodedLogins[1]), std::string("alice:")}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    EXPECT_EQ(failure.find(secret), std::string::npos) << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyTest, testing::Combine(testing::ValuesIn(kCases),
                                                            testing::Values(Client::SocketIo, Client::Https)),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" +
                                  name_of(std::get<1>(param_info.param));
                         });

// A proxy that takes the connection but never answers CONNECT holds the
// attempt no longer than the connect wait, and the failure names the stage.
TEST(ProxyLink, ASilentProxyEndsWithinTheWait) {
  const test::SilentListener listener;  // connections complete in the backlog; nothing is read

  ProxySettings settings;
  settings.https_proxy = "http://127.0.0.1:" + std::to_string(listener.port());
  SocketIoClient sio(std::nullopt, {}, settings);
  std::string failure;
  sio.on_connect_error([&](const std::string& message) { failure = message; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sio.connect("wss://socket.corvana.invalid:443", 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the wait plus slack for a loaded machine
  EXPECT_EQ(failure, "no acceptance in time (opening the tunnel through the proxy)");
}

// Once tunnelled, the link is an ordinary one: events flow both ways, and a
// reconnection after a loss goes through the proxy again.
TEST(ProxyLink, EventsFlowAndReconnectionsTunnelAgain) {
  SocketIoPeer server({.tls = true, .echo = true});
  TinyProxy proxy({.connect_ports = {server.port()}, .basic_auth = kLogin});
  ProxySettings settings;
  settings.https_proxy = proxy.url(kLogin);
  SocketIoClient sio(server.ca_file(), {.backoff_initial = 50ms, .backoff_max = 200ms}, settings);
  std::mutex m;
  std::condition_variable cv;
  int connects = 0;
  std::vector<std::string> echoes;
  sio.on_connect([&] {
    std::lock_guard lk(m);
    ++connects;
    cv.notify_all();
  });
  sio.on("ping_back", [&](const std::optional<SocketIoClient::Json>& arg) {
    std::lock_guard lk(m);
    echoes.push_back(arg ? arg->dump() : "");
    cv.notify_all();
  });
  ASSERT_TRUE(sio.connect(server.url(), 10s));
  ASSERT_TRUE(sio.emit("ping_back", SocketIoClient::Json{{"n", 1}}));
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return echoes.size() == 1; }));
  }
  EXPECT_EQ(echoes[0], R"({"n":1})");

  server.cut_transport();
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return connects == 2; }));
  }
  const std::string target = "localhost:" + std::to_string(server.port());
  EXPECT_EQ(proxy.connects(), (std::vector<std::string>{target, target})) << proxy.log();
}

}  // namespace
}  // namespace corvana::net
