// A configuration script (PAC) named by the Windows proxy settings, end to
// end under the real WinHTTP calls: the script, served over HTTP on
// loopback, sends 127.0.0.1 through tinyproxy and everything else DIRECT.
// The HTTPS requests and the websocket must follow it, as tinyproxy's log
// shows. The settings are read once per process, so this program holds the
// script case alone (the fixed proxy is in system_proxy_win_test.cpp).

// Winsock first: the test support brings it in, and it must precede windows.h.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/https_client.h"
#include "net/socketio_client.h"
#include "platform/settings.h"
#include "platform/system_proxy.h"
#include "support/child_process.h"
#include "support/console_capture.h"
#include "support/https_backend.h"
#include "support/socketio_peer.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "windows_proxy_registry.h"

namespace corvana::net {
namespace {

using namespace std::chrono_literals;

// The script's address served by Python's HTTP server (a Linux peer) from a
// folder of the test's. The server takes a free port itself and names it in
// its start line: a port picked here and handed over could be taken by
// another program in between.
class ScriptServer {
 public:
  explicit ScriptServer(const std::string& script) {
    std::ofstream(dir_ / "proxy.pac", std::ios::binary) << script;
    process_ = test::ChildProcess({.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                            "--directory", dir_.path()},
                                   .pipe_stdout = true,
                                   .pipe_stderr = true});
    // "Serving HTTP on 127.0.0.1 port <n> (http://127.0.0.1:<n>/) ..."
    constexpr std::string_view kStart = " port ";
    if (!process_.wait_for_output(") ...", 15s))
      throw std::runtime_error("the script's HTTP server did not start: " + process_.output() + process_.errors());
    const std::string& line = process_.output();
    const auto at = line.find(kStart);
    if (line.find("Serving HTTP on ") == std::string::npos || at == std::string::npos)
      throw std::runtime_error("unexpected start line of the script's HTTP server: " + line);
    port_ = std::atoi(line.c_str() + at + kStart.size());
    if (port_ <= 0) throw std::runtime_error("no port in the script's HTTP server's start line: " + line);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

 private:
  test::TempDir dir_;
  int port_ = 0;
  test::ChildProcess process_;
};

class ScriptProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::clear_proxy_variables();
    server_ = std::make_unique<test::SocketIoPeer>(test::SocketIoPeer::Options{.tls = true});
    backend_ = std::make_unique<test::HttpsBackend>();
    backend_->set_route("/proxied", 200, "through");
    proxy_ = std::make_unique<test::TinyProxy>(
        test::TinyProxy::Options{.connect_ports = {server_->port(), backend_->port()}});
    script_ = std::make_unique<ScriptServer>(
        "function FindProxyForURL(url, host) {\n"
        "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:" + std::to_string(proxy_->port()) + "\";\n"
        "  return \"DIRECT\";\n"
        "}\n");
    registry_ = std::make_unique<test::WindowsProxySettings>(test::WindowsProxySettings::Script{script_->url()});
  }
  static void TearDownTestSuite() {
    registry_.reset();
    script_.reset();
    proxy_.reset();
    backend_.reset();
    server_.reset();
  }

  static inline std::unique_ptr<test::SocketIoPeer> server_;
  static inline std::unique_ptr<test::HttpsBackend> backend_;
  static inline std::unique_ptr<test::TinyProxy> proxy_;
  static inline std::unique_ptr<ScriptServer> script_;
  static inline std::unique_ptr<test::WindowsProxySettings> registry_;
};

TEST_F(ScriptProxyTest, EachServerGoesTheWayTheScriptSays) {
  const auto config = read_system_proxy_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->auto_config_url, script_->url());
  ASSERT_TRUE(system_proxy().automatic);
  EXPECT_FALSE(system_proxy().proxy);  // no fixed proxy: the script alone decides

  struct Case {
    bool websocket;
    const char* host;
    bool through_proxy;
  };
  const Case cases[] = {
      {false, "127.0.0.1", true},
      {true, "127.0.0.1", true},
      {false, "localhost", false},  // DIRECT
      {true, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.websocket ? "websocket " : "https ") + c.host);
    const std::size_t before = proxy_->connects().size();
    test::ConsoleCapture console;
    int port = 0;
    if (c.websocket) {
      port = server_->port();
      // The websocket takes the settings' proxy, as the session does.
      SocketIoClient sio(server_->ca_file(), {}, settings().proxy);
      std::string failure;
      sio.on_connect_error([&](const std::string& message) { failure = message; });
      ASSERT_TRUE(sio.connect("https://" + std::string(c.host) + ":" + std::to_string(port), 15s))
          << failure << console.text() << proxy_->log();
    } else {
      port = backend_->port();
      const auto result =
          HttpsClient(backend_->ca_file())
              .get("https://" + std::string(c.host) + ":" + std::to_string(port) + "/proxied", {.total = 15s});
      ASSERT_EQ(result.body, "through") << result.error_text << console.text() << proxy_->log();
    }
    const auto all = proxy_->connects();
    const std::vector<std::string> tunnels(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.through_proxy) {
      EXPECT_EQ(tunnels, std::vector<std::string>{std::string(c.host) + ":" + std::to_string(port)})
          << proxy_->log();
    } else {
      EXPECT_TRUE(tunnels.empty()) << proxy_->log();
    }
  }
}

}  // namespace
}  // namespace corvana::net
