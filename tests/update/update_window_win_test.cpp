// The WIN hand-over behind "Download & Update", offscreen, with the real
// parts: the download from the local HTTPS backend, the Authenticode check
// and the publisher pin, "Update Ready", and the installer started by the
// system launcher. The installer is a stand-in that records its launch.
// Installers that must be refused show "Download Failed" and start nothing.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gui/gui_context.h"
#include "gui/update_dialog.h"
#include "gui/update_download_window.h"
#include "launch_record_win.h"
#include "net/https_client.h"
#include "signed_standins_win.h"
#include "support/console_capture.h"
#include "support/host_path.h"
#include "support/https_backend.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "update/installer_launch.h"
#include "update/signature_check.h"
#include "update/update_download.h"
#include "update_screen_watcher.h"

namespace corvana::gui {
namespace {

namespace fs = std::filesystem;
using corvana::test::ConsoleCapture;
using corvana::test::HttpsBackend;
using corvana::test::RouteOptions;
using corvana::test::TempDir;
using test::ScreenWatcher;
using update::test::LaunchRecord;
using update::test::SignedStandins;
using update::test::Standin;
using namespace std::chrono_literals;

const std::string kManifestPath = "/version_info.json";
const std::string kInstallerName = "Corvana-Setup-1.2.0.exe";
const std::string kInstallerPath = "/releases/" + kInstallerName;
const std::string kWindowShown = "window Downloading Update|Downloading update...|0%";

// The linker's paths are UTF-8 strings; a narrow std::string given to
// std::filesystem is not read as UTF-8 on Windows.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
fs::path path_of(const std::string& utf8_text) { return fs::path(std::u8string(utf8_text.begin(), utf8_text.end())); }

class UpdateWindowWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = std::make_unique<HttpsBackend>();
    files_ = std::make_unique<TempDir>("corvana-standins");
    standins_ = std::make_unique<SignedStandins>(files_->path());
  }
  static void TearDownTestSuite() {
    standins_.reset();
    files_.reset();
    backend_.reset();
  }

  void SetUp() override {
    backend_->reset();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // As under a user profile whose name has a blank and a letter outside
    // ASCII: the launch must run that path as one program name.
    cache_ = fs::path(files_->path()) / (u8"Dr M\u00fcller cache-" + std::u8string(name.begin(), name.end()));
    fs::create_directories(cache_);
    // The launched installer inherits this process's environment.
    record_ = std::make_unique<LaunchRecord>((fs::path(files_->path()) / ("launched-" + name)).string());
    SetEnvironmentVariableA(update::test::kLaunchRecordVariable, record_->path().c_str());

    client_ = std::make_unique<net::HttpsClient>(backend_->ca_file());
    context_.http = client_.get();
    context_.version = "1.1.0";
    context_.manifest_url = backend_->url() + kManifestPath;
    context_.end_program = [this](int status) { log_.push_back("close " + std::to_string(status)); };

    update::UpdateDownloadConfig config;
    config.os = Os::Win;
    config.manifest_url = context_.manifest_url;
    config.cache_dir = utf8(cache_);
    config.current_version = "1.1.0";
    config.offered_version = "1.2.0";
    // The platform's own check, pinned to the test publisher as the test
    // build's UPDATE_WIN_PUBLISHER is.
    auto check = update::make_signature_check(Os::Win, *client_,
                                              update::PublisherSettings{.win_publisher = update::test::kTestPublisher});
    // The system launcher itself, noted on its way.
    auto download = std::make_unique<update::UpdateDownload>(
        *client_, config, std::move(check), [this](const std::vector<std::string>& argv) {
          std::string line = "launch";
          for (const auto& a : argv) line += " " + a;
          log_.push_back(line);
          return update::system_launcher()(argv);
        });
    flow_ = std::make_unique<UpdateDownloadFlow>(context_, std::move(download), [this](int status) {
      log_.push_back("end " + std::to_string(status));
      loop_.quit();
    });
    flow_->set_on_attempt_end([this] { loop_.quit(); });
    dialog_ = std::make_unique<UpdateDialog>(context_);
    dialog_->set_download_handler(flow_->handler());
    watcher_.dialog = dialog_.get();

    backend_->set_route(kManifestPath, 200,
                        nlohmann::json{{"version", "1.2.0"},
                                       {"url", backend_->url() + "/releases/generic"},
                                       {"win_name", kInstallerName},
                                       {"win_url", backend_->url() + kInstallerPath}}
                            .dump());
  }

  void TearDown() override {
    dialog_.reset();
    flow_.reset();
    SetEnvironmentVariableA(update::test::kLaunchRecordVariable, nullptr);
  }

  void serve(Standin form) const {
    RouteOptions options;
    options.body_file = corvana::test::host_path(standins_->path(form));  // read by the Linux backend
    backend_->set_route(kInstallerPath, 200, "", options);
  }

  // Runs the event loop until the attempt ends or the program would end.
  void press_and_wait() {
    dialog_->show();
    dialog_->downloadButton->click();
    QTimer limit;
    limit.setSingleShot(true);
    bool timed_out = false;
    QObject::connect(&limit, &QTimer::timeout, [&] {
      timed_out = true;
      loop_.quit();
    });
    limit.start(60s);
    loop_.exec();
    ASSERT_FALSE(timed_out) << "the download neither ended nor failed";
  }

  // As the plan joins it on WIN, in UTF-8.
  std::string target() const { return utf8(cache_) + "\\" + update::kUpdateFolderName + "\\" + kInstallerName; }

  std::vector<std::string> update_folder() const {
    std::vector<std::string> out;
    if (!fs::exists(cache_ / update::kUpdateFolderName)) return out;
    for (const auto& e : fs::directory_iterator(cache_ / update::kUpdateFolderName))
      out.push_back(e.path().filename().string());
    return out;
  }

  static inline std::unique_ptr<HttpsBackend> backend_;
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<SignedStandins> standins_;

  std::vector<std::string> log_;
  ScreenWatcher watcher_{log_};
  QEventLoop loop_;
  fs::path cache_;
  std::unique_ptr<LaunchRecord> record_;
  GuiContext context_;
  std::unique_ptr<net::HttpsClient> client_;
  std::unique_ptr<UpdateDownloadFlow> flow_;
  std::unique_ptr<UpdateDialog> dialog_;
};

TEST_F(UpdateWindowWin, ASignedInstallerIsCheckedShownReadyRunWithoutArgumentsAndTheProgramEnds) {
  serve(Standin::Signed);
  press_and_wait();

  EXPECT_EQ(log_, (std::vector<std::string>{kWindowShown, "box Update Ready|The update will now be installed.",
                                            "launch " + target(), "end 0"}));
  // The downloaded file itself ran, with nothing after its name.
  const std::optional<std::string> launched = record_->wait(20s);
  ASSERT_TRUE(launched) << "the installer did not run";
  EXPECT_EQ(path_of(launched->substr(0, launched->find('\n'))), path_of(target())) << *launched;
  EXPECT_EQ(std::count(launched->begin(), launched->end(), '\n'), 1) << *launched;
  EXPECT_EQ(update_folder(), std::vector<std::string>{kInstallerName});
  EXPECT_EQ(corvana::test::read_file(path_of(target())), corvana::test::read_file(standins_->path(Standin::Signed)));
}

TEST_F(UpdateWindowWin, AnInstallerThatFailsTheCheckShowsDownloadFailedAndRunsNothing) {
  struct Case {
    Standin form;
    const char* what;
    std::string reason;  // in the console line
  };
  const Case cases[] = {
      {Standin::Unsigned, "unsigned", "the installer carries no Authenticode signature"},
      {Standin::ChangedAfterSigning, "changed after signing", "the installer was changed after it was signed"},
      {Standin::OtherPublisher, "another publisher",
       "the installer is signed by \"Other Test Publisher\", not by \"Corvana Test Publisher\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    serve(c.form);
    ConsoleCapture console;
    press_and_wait();
    const std::string out = console.text();

    EXPECT_EQ(log_, (std::vector<std::string>{kWindowShown,
                                              "box Download Failed|Error encountered while downloading the update"}));
    EXPECT_NE(out.find("Update download failed: the installer failed its signature check: " + c.reason),
              std::string::npos)
        << out;
    EXPECT_TRUE(update_folder().empty());
    EXPECT_FALSE(record_->read()) << "the refused installer ran";
    EXPECT_TRUE(dialog_->isVisible());  // the offer stays
  }
}

// The installer is checked once more right before it runs: one replaced
// while "Update Ready" stood is removed and not run, and the offer stays.
TEST_F(UpdateWindowWin, AnInstallerChangedWhileUpdateReadyStoodIsRemovedAndNotRun) {
  serve(Standin::Signed);
  watcher_.on_box = [this](const std::string& title) {
    if (title != "Update Ready") return;
    // Written over in place (copy_file cannot overwrite with this C++ library on Windows).
    std::ofstream(path_of(target()), std::ios::binary | std::ios::trunc)
        << corvana::test::read_file(standins_->path(Standin::ChangedAfterSigning));
  };
  ConsoleCapture console;
  press_and_wait();
  const std::string out = console.text();

  EXPECT_EQ(log_, (std::vector<std::string>{kWindowShown, "box Update Ready|The update will now be installed."}));
  EXPECT_NE(out.find("Update Error Failed to update the application. Error: the installer could not be started: "
                     "the installer failed its signature check before the launch: the installer was changed after "
                     "it was signed"),
            std::string::npos)
      << out;
  EXPECT_TRUE(update_folder().empty());
  EXPECT_FALSE(record_->read()) << "the changed installer ran";
}

}  // namespace
}  // namespace corvana::gui
