// The executable as a process, offscreen, against the local backend: the
// unattended end on a network failure, the automated login, and the flags.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app_process.h"
#include "support/https_backend.h"

namespace corvana::gui::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManifestPath = "/updates/version_info.json";
constexpr const char* kLoginPath = "/guna/v1/functions_android/function_new.php";
constexpr const char* kDevicesPath = "/guna/v1/functions_android/function.php";
constexpr const char* kPassword = "Pw-7f3a!unique";

class AppRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = std::make_unique<corvana::test::HttpsBackend>(); }
  static void TearDownTestSuite() { backend_.reset(); }
  void SetUp() override { backend_->reset(); }

  std::vector<std::string> env(const std::string& manifest_url = {}) const {
    return {"QT_QPA_PLATFORM=offscreen",
            "CORVANA_BACKEND_URL=" + backend_->url(),
            "CORVANA_MANIFEST_URL=" + (manifest_url.empty() ? backend_->url() + kManifestPath
                                                             : manifest_url),
            "CORVANA_CA_FILE=" + backend_->ca_file(),
            "CORVANA_PASSWORD=" + std::string(kPassword),
            "no_proxy=127.0.0.1,localhost",
            "NO_PROXY=127.0.0.1,localhost"};
  }

  void serve_login() const {
    backend_->set_route(kManifestPath, 200, R"({"version":"1.1.0"})");
    backend_->set_route(kLoginPath, 200,
                        R"({"status":1,"user_id":42,"auth_token":"tok","fullname":"Dr Ann"})");
    backend_->set_route(kDevicesPath, 200,
                        R"({"pg_device_mapping":[{"device_id":"QX1"},{"device_id":"ZV2"}]})");
  }

  static inline std::unique_ptr<corvana::test::HttpsBackend> backend_;
};

TEST_F(AppRun, UnattendedNetworkFailureEndsWithStatusZero) {
  struct Case {
    const char* name;
    bool listening;
  };
  for (const Case c : {Case{"HTML manifest", true}, Case{"nothing listening", false}}) {
    SCOPED_TRACE(c.name);
    backend_->set_route(kManifestPath, 200, "<html>portal</html>");
    AppProcess app(linker_executable(), {"--unattended"},
                   env(c.listening ? "" : "https://127.0.0.1:1/version_info.json"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app.wait_exit(30s), 0) << app.out() << app.err();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms) << "the box stays 3 s";
    EXPECT_NE(app.out().find("Error checking for updates: Network error - "), std::string::npos)
        << app.out();
    EXPECT_NE(app.out().find("Network Connectivity Issue: Unable to connect to the server. "
                             "Please check your network connection and try again.\n"),
              std::string::npos)
        << app.out();
    EXPECT_EQ(app.out().find("Login window shown"), std::string::npos);
  }
}

TEST_F(AppRun, AutomatedLoginSelectsTheDevice) {
  struct Case {
    const char* name;
    bool from_stdin;
  };
  for (const Case c : {Case{"CORVANA_PASSWORD", false}, Case{"--password-stdin", true}}) {
    SCOPED_TRACE(c.name);
    serve_login();
    std::vector<std::string> args = {"--unattended", "--user", "ann", "--device", "ZV2",
                                     "--connect"};
    auto environment = env();
    if (c.from_stdin) {
      args.push_back("--password-stdin");
      environment.push_back("CORVANA_PASSWORD=not-this-one");
    }
    AppProcess app(linker_executable(), args, environment);
    if (c.from_stdin) {
      app.write_stdin(std::string(kPassword) + "\n");
      app.close_stdin();
    }
    EXPECT_TRUE(app.wait_for_output("New value: ZV2\n", 30s)) << app.out() << app.err();
    EXPECT_NE(app.out().find("Userid 42\n"), std::string::npos) << app.out();
    const auto login = backend_->requests(kLoginPath);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0]["form"][1], nlohmann::json::array({"user_name", "ann"}));
    EXPECT_EQ(login[0]["form"][2], nlohmann::json::array({"password", kPassword}));
    EXPECT_EQ(backend_->requests(kDevicesPath).size(), 1u);
    app.kill_now();
    EXPECT_EQ(app.out().find(kPassword), std::string::npos);
    EXPECT_EQ(app.err().find(kPassword), std::string::npos);
    backend_->reset();
  }
}

TEST_F(AppRun, UnknownDeviceKeepsNone) {
  serve_login();
  AppProcess app(linker_executable(), {"--user", "ann", "--device", "QX404"}, env());
  EXPECT_TRUE(app.wait_for_output("QX404", 30s)) << app.out() << app.err();
  EXPECT_TRUE(app.wait_for_output("\"None\"", 2s)) << app.out();
  EXPECT_EQ(app.out().find("New value:"), std::string::npos);
}

TEST_F(AppRun, WrongFlagsEndWithUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--password", kPassword}, {"--user"}, {"--frobnicate"}}) {
    AppProcess app(linker_executable(), args, env());
    EXPECT_EQ(app.wait_exit(20s), 2);
    EXPECT_NE(app.err().find("usage: corvana-linker"), std::string::npos) << app.err();
    EXPECT_EQ(app.err().find(kPassword), std::string::npos);
    EXPECT_TRUE(backend_->requests(kManifestPath).empty()) << "nothing is fetched";
  }
}

}  // namespace
}  // namespace corvana::gui::test
