// The proxy of the Windows settings, end to end under the real WinHTTP
// call: the test writes the current user's proxy settings into the
// registry, with tinyproxy on loopback as the proxy, and the HTTPS requests
// and the websocket must go through its tunnel, while a host on the bypass
// list goes straight to the server. The proxy's log is the proof.
//
// The settings are read once per process, so they are written before
// anything reads them and stay the same for every case; the registry's
// former values come back when the suite ends.

// Winsock first: the test support brings it in, and it must precede windows.h.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "net/https_client.h"
#include "net/socketio_client.h"
#include "platform/settings.h"
#include "platform/system_proxy.h"
#include "platform/wide_text.h"
#include "support/console_capture.h"
#include "support/https_backend.h"
#include "support/socketio_peer.h"
#include "support/tinyproxy.h"
#include "windows_proxy_registry.h"

namespace corvana::net {
namespace {

using namespace std::chrono_literals;
using test::ConsoleCapture;
using test::HttpsBackend;
using test::SocketIoPeer;
using test::TinyProxy;
using test::WindowsProxySettings;

const TinyProxy::Credentials kLogin{"alice", "s3cret-W1nPr0xy"};
constexpr const char* kEncodedLogin = "YWxpY2U6czNjcmV0LVcxblByMHh5";
constexpr const char* kBypass = "*.example.org; localhost\tintranet";

enum class Client { SocketIo, Https };

class WindowsProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::clear_proxy_variables();
    server_ = std::make_unique<SocketIoPeer>(SocketIoPeer::Options{.tls = true});
    backend_ = std::make_unique<HttpsBackend>();
    backend_->set_route("/proxied", 200, "through");
    proxy_ = std::make_unique<TinyProxy>(
        TinyProxy::Options{.connect_ports = {server_->port(), backend_->port()}, .basic_auth = kLogin});
    const std::string at = kLogin.user + ":" + kLogin.password + "@127.0.0.1:" + std::to_string(proxy_->port());
    registry_ = std::make_unique<WindowsProxySettings>(
        WindowsProxySettings::Fixed{.proxy = "http=" + at + ";https=" + at, .bypass = kBypass});
  }
  static void TearDownTestSuite() {
    registry_.reset();
    proxy_.reset();
    backend_.reset();
    server_.reset();
  }

  // Reaches the peer on `host` with `client`; the CONNECT targets the proxy
  // saw meanwhile come back in `tunnels`.
  static bool reach(Client client, const std::string& host, std::vector<std::string>& tunnels,
                    std::string& printed) {
    const std::size_t before = proxy_->connects().size();
    ConsoleCapture console;
    testing::internal::CaptureStderr();
    bool reached = false;
    std::string failure;
    if (client == Client::SocketIo) {
      // The websocket takes the settings' proxy, as the session does.
      SocketIoClient sio(server_->ca_file(), {}, settings().proxy);
      sio.on_connect_error([&](const std::string& message) { failure = message; });
      reached = sio.connect("https://" + host + ":" + std::to_string(server_->port()), 10s);
    } else {
      const auto result = HttpsClient(backend_->ca_file())
                              .get("https://" + host + ":" + std::to_string(backend_->port()) + "/proxied",
                                   {.total = 10s});
      reached = !result.network_failure() && result.status == 200 && result.body == "through";
      failure = result.error_text;
    }
    printed = console.text() + testing::internal::GetCapturedStderr() + failure;
    const auto all = proxy_->connects();
    tunnels.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return reached;
  }

  static inline std::unique_ptr<SocketIoPeer> server_;
  static inline std::unique_ptr<HttpsBackend> backend_;
  static inline std::unique_ptr<TinyProxy> proxy_;
  static inline std::unique_ptr<WindowsProxySettings> registry_;
};

// What WinHTTP reports is what the test wrote: the registry values it reads
// are the ones set here.
TEST_F(WindowsProxyTest, WinHttpReportsTheRegistrySettings) {
  const auto config = read_system_proxy_config();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->auto_detect);
  EXPECT_EQ(config->auto_config_url, "");
  EXPECT_NE(config->proxy.find("https=alice:"), std::string::npos) << config->proxy;
  EXPECT_EQ(config->bypass, kBypass);
  const SystemProxy& system = system_proxy();
  ASSERT_TRUE(system.proxy);
  EXPECT_EQ(system.proxy->bypass, (std::vector<std::string>{"*.example.org", "localhost", "intranet"}));
  // No proxy variable is set: the settings take the system's proxy.
  EXPECT_EQ(settings().proxy, *system.proxy);
}

TEST_F(WindowsProxyTest, ThroughTheTunnelUnlessTheHostIsBypassed) {
  struct Case {
    Client client;
    const char* host;
    bool through_proxy;
  };
  const Case cases[] = {
      {Client::Https, "127.0.0.1", true},
      {Client::SocketIo, "127.0.0.1", true},
      {Client::Https, "localhost", false},  // on the bypass list
      {Client::SocketIo, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client == Client::Https ? "Https " : "SocketIo ") + c.host);
    std::vector<std::string> tunnels;
    std::string printed;
    ASSERT_TRUE(reach(c.client, c.host, tunnels, printed)) << printed << proxy_->log();
    const int port = c.client == Client::Https ? backend_->port() : server_->port();
    if (c.through_proxy) {
      EXPECT_EQ(tunnels, std::vector<std::string>{std::string(c.host) + ":" + std::to_string(port)})
          << proxy_->log();
    } else {
      EXPECT_TRUE(tunnels.empty()) << proxy_->log();
    }
    // The login of the settings reached the proxy, and nothing printed it.
    for (const std::string& secret : {kLogin.password, std::string(kEncodedLogin), std::string("alice:")})
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
  }
}

// A proxy variable, even only no_proxy, hands the decision to the
// environment: the system's proxy is not used.
TEST_F(WindowsProxyTest, TheEnvironmentWinsWhenSet) {
  ::_putenv_s("no_proxy", "other.example");
  ::_putenv_s("NO_PROXY", "other.example");
  std::vector<std::string> tunnels;
  std::string printed;
  const bool reached = reach(Client::Https, "127.0.0.1", tunnels, printed);
  ::_putenv_s("no_proxy", "");
  ::_putenv_s("NO_PROXY", "");
  ASSERT_TRUE(reached) << printed;
  EXPECT_TRUE(tunnels.empty()) << proxy_->log();
}

}  // namespace
}  // namespace corvana::net
