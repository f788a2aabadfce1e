// The "Download & Update" button end to end, offscreen, against the local
// HTTPS backend: progress window, information boxes, console line, launch and
// end of the program, with --accept-update pressing the button.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gui/gui_context.h"
#include "gui/update_dialog.h"
#include "gui/update_download_window.h"
#include "support/console_capture.h"
#include "support/host_path.h"
#include "support/https_backend.h"
#include "test_key_pair.h"
#include "update/ed25519_signature_check.h"
#include "update_screen_watcher.h"

namespace corvana::gui {
namespace {

namespace fs = std::filesystem;
using corvana::test::ConsoleCapture;
using corvana::test::HttpsBackend;
using corvana::test::RouteOptions;
using test::ScreenWatcher;
using update::test::TestKeyPair;
using namespace std::chrono_literals;

// Drives the real offer dialog and download flow through whole update attempts and compares what
// became visible with one ordered log. The fixture's callbacks and the screen watcher append to
// that log, so a single comparison proves both content and order of window, box, launch and end. A
// test sets routes on the shared backend, presses the button and then runs the event loop, which
// the flow's callbacks leave when an attempt ends. The launch is only recorded and reported as
// successful. Routes must be set before the press, and the dialog is dropped before the flow
// whenever both are rebuilt.
const std::string kManifestPath = "/version_info.json";
const std::string kInstallerName = "corvana-1.2.0.run";
const std::string kInstallerPath = "/releases/" + kInstallerName;

class UpdateWindowTest : public ::testing::Test {
 protected:
  // One backend serves the whole suite; SetUp resets it so that routes and recorded requests of
  // one test do not count in the next.
  static void SetUpTestSuite() { backend_ = std::make_unique<HttpsBackend>(); }
  static void TearDownTestSuite() { backend_.reset(); }

  void SetUp() override {
    backend().reset();
    // Named after the running test, so tests do not see each other's downloads. It is removed
    // first because an earlier run may have left files that cache_names() would report.
    cache_ = fs::path(backend().dir()) /
             ("gui-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    client_ = std::make_unique<net::HttpsClient>(backend().ca_file());
    // A plain pointer into client_, so client_ has to outlive everything that uses the context.
    context_.http = client_.get();
    context_.version = "1.1.0";
    context_.manifest_url = url(kManifestPath);
    // Closing the offer logs "close", while the flow's own end logs "end", so a test can tell
    // which of the two ended the program. This one does not leave the event loop.
    context_.end_program = [this](int status) { log_.push_back("close " + std::to_string(status)); };

    make_flow(config());
    serve_manifest(manifest());
  }

  update::UpdateDownloadConfig config() const {
    update::UpdateDownloadConfig c;
    c.os = Os::Linux;
    c.manifest_url = url(kManifestPath);
    c.cache_dir = cache_.string();
    return c;
  }

  // The real LINUX check, noting whether the progress window was still up
  // when it began.
  class WatchedCheck final : public update::SignatureCheck {
   public:
    WatchedCheck(const net::HttpsClient& client, const std::string& pem, ScreenWatcher& watcher)
        : real_(client, pem), watcher_(watcher) {}
    // Samples the window before handing over to the real check; sampling afterwards would miss a
    // window that vanished while the check ran. The verdict passes through unchanged.
    update::Verdict check(const update::CheckSubject& subject) const override {
      if (watcher_.window_visible) window_up_at_check = true;
      return real_.check(subject);
    }
    // Mutable because check() is const, and atomic so that it may be set on another thread than
    // the one reading it.
    mutable std::atomic<bool> window_up_at_check{false};

   private:
    update::Ed25519SignatureCheck real_;
    ScreenWatcher& watcher_;
  };

  // Builds flow and dialog around a given configuration. SetUp calls it for each test, and a test
  // may call it again to change limits; the old pair is dropped first, dialog before flow, because
  // the dialog holds a handler obtained from the flow.
  void make_flow(const update::UpdateDownloadConfig& c) {
    dialog_.reset();
    flow_.reset();
    auto check = std::make_unique<WatchedCheck>(*client_, key_.public_pem(), watcher_);
    // Taken before the move below, since ownership passes to the download. The pointer is valid
    // only as long as the current flow_, and each rebuild replaces it.
    check_ = check.get();
    auto download = std::make_unique<update::UpdateDownload>(
        *client_, c, std::move(check), [this](const std::vector<std::string>& argv) {
          // Joins the arguments with blanks, so {"xdg-open", "/x/a.run"} becomes "launch xdg-open
          // /x/a.run".
          std::string line = "launch";
          for (const auto& a : argv) line += " " + a;
          log_.push_back(line);
          // Reports a successful start without starting anything, which lets the flow carry on to
          // its end callback.
          return update::SpawnResult{true, 4242, {}};
        });
    flow_ = std::make_unique<UpdateDownloadFlow>(context_, std::move(download), [this](int status) {
      log_.push_back("end " + std::to_string(status));
      loop_.quit();
    });
    // Attempts that fail or are cancelled never reach the end callback above, so they need their
    // own way out of the loop. It logs nothing, which keeps the expected logs free of it.
    flow_->set_on_attempt_end([this] { loop_.quit(); });
    dialog_ = std::make_unique<UpdateDialog>(context_);
    dialog_->set_download_handler(flow_->handler());
    // The watcher must be pointed at the new dialog each time, as the one it knew was destroyed
    // above.
    watcher_.dialog = dialog_.get();
  }

  void TearDown() override {
    dialog_.reset();
    flow_.reset();
  }

  static HttpsBackend& backend() { return *backend_; }
  static std::string url(const std::string& path) { return backend_->url() + path; }

  // A complete manifest with entries for both platforms. Tests erase or replace single fields of
  // it; the fixture serves a file only for the LINUX address.
  nlohmann::json manifest() const {
    return {{"version", "1.2.0"},          {"url", url("/releases/generic")},
            {"win_name", "Setup.exe"},     {"win_url", url("/releases/Setup.exe")},
            {"linux_name", kInstallerName}, {"linux_url", url(kInstallerPath)}};
  }
  void serve_manifest(const nlohmann::json& m) const {
    backend().set_route(kManifestPath, 200, m.dump());
  }
  // Writes body and signature to files and routes them at the installer's path and at the same
  // path with ".sig". Calling it again replaces both routes, which is how a test turns a failing
  // offer into a good one.
  void serve_installer(const std::string& body, const std::string& signature,
                       RouteOptions options = {}) {
    // The counter is shared by all tests and rises twice per call, giving gui-body-0 with
    // gui-sig-1, then gui-body-2 with gui-sig-3. No call overwrites a file that an earlier route
    // named.
    const fs::path body_file = cache_.parent_path() / ("gui-body-" + std::to_string(files_++));
    const fs::path sig_file = cache_.parent_path() / ("gui-sig-" + std::to_string(files_++));
    std::ofstream(body_file, std::ios::binary) << body;
    std::ofstream(sig_file, std::ios::binary) << signature;
    // Read by the backend, a Linux program also under Wine.
    options.body_file = corvana::test::host_path(body_file.string());
    backend().set_route(kInstallerPath, 200, "", options);
    // Fresh options: a pause, delay or early close asked for the installer does not touch the
    // signature.
    RouteOptions sig;
    sig.body_file = corvana::test::host_path(sig_file.string());
    backend().set_route(kInstallerPath + ".sig", 200, "", sig);
  }

  // Runs the event loop until the attempt ends or the program would end.
  void wait_for_the_end() {
    QTimer limit;
    limit.setSingleShot(true);
    bool timed_out = false;
    QObject::connect(&limit, &QTimer::timeout, [&] {
      timed_out = true;
      loop_.quit();
    });
    limit.start(30s);
    loop_.exec();
    ASSERT_FALSE(timed_out) << "the download neither ended nor failed";
  }

  // What lies in the update folder inside the cache folder.
  std::vector<std::string> cache_names() const {
    std::vector<std::string> out;
    // A missing folder counts as empty, so an empty result covers both an attempt that never made
    // the folder and one that cleaned up after itself.
    if (!fs::exists(cache_ / update::kUpdateFolderName)) return out;
    for (const auto& e : fs::directory_iterator(cache_ / update::kUpdateFolderName))
      out.push_back(e.path().filename().string());
    return out;
  }

  // Declared before watcher_, which is built on it. The order of the members below matters too:
  // client_ and context_ come before flow_ and dialog_ and so are destroyed after them.
  std::vector<std::string> log_;
  ScreenWatcher watcher_{log_};
  QEventLoop loop_;
  TestKeyPair key_;
  fs::path cache_;
  GuiContext context_;
  std::unique_ptr<net::HttpsClient> client_;
  std::unique_ptr<UpdateDownloadFlow> flow_;
  std::unique_ptr<UpdateDialog> dialog_;
  WatchedCheck* check_ = nullptr;  // owned by flow_

 private:
  static inline std::unique_ptr<HttpsBackend> backend_;
  static inline int files_ = 0;
};

// The line logged when the progress window appears, as title, label text and percentage joined by
// '|'.
const std::string kWindowShown = "window Downloading Update|Downloading update...|0%";

TEST_F(UpdateWindowTest, AcceptedOfferDownloadsShowsUpdateReadyLaunchesAndEnds) {
  const std::string body = HttpsBackend::generated_body(300'000);
  serve_installer(body, key_.sign_installer("1.2.0", body));
  dialog_->set_accept_update(true);  // --accept-update: no click needed
  dialog_->show();
  wait_for_the_end();

  // A LINUX plan joins with '/', also when the test runs on Windows.
  const std::string target = cache_.string() + "/" + update::kUpdateFolderName + "/" + kInstallerName;
  // The whole log is compared, so an extra box, a second launch or an end before the launch would
  // fail here.
  EXPECT_EQ(log_, (std::vector<std::string>{kWindowShown,
                                            "box Update Ready|The update will now be installed.",
                                            "launch xdg-open " + target, "end 0"}));
  EXPECT_TRUE(watcher_.window_gone_when_box_showed);
  EXPECT_FALSE(check_->window_up_at_check);
  // The bar moved in whole percentages up to a full "100%".
  ASSERT_FALSE(watcher_.percent_labels.empty());
  // After the opening 0%, whole percentages from 1% to 100% allow at most 100 steps.
  EXPECT_LE(watcher_.percent_labels.size(), 100u);
  EXPECT_EQ(watcher_.percent_labels.back(), "100%");
  EXPECT_EQ(cache_names(), std::vector<std::string>{kInstallerName});
  EXPECT_TRUE(dialog_->user_wants_to_update);
}

TEST_F(UpdateWindowTest, AFailedCheckShowsDownloadFailedAndTheOfferStaysUsable) {
  const std::string body = HttpsBackend::generated_body(20'000);
  // A genuine signature by the right key, but over other content. The download itself succeeds, so
  // the signature check is what fails.
  serve_installer(body, key_.sign("something else"));
  dialog_->show();
  dialog_->downloadButton->click();
  wait_for_the_end();

  EXPECT_EQ(log_, (std::vector<std::string>{
                      kWindowShown, "box Download Failed|Error encountered while downloading the update"}));
  EXPECT_TRUE(watcher_.window_gone_when_box_showed);
  EXPECT_TRUE(cache_names().empty());
  EXPECT_FALSE(dialog_->download_in_progress);
  EXPECT_FALSE(dialog_->download_window);
  // The wish to update outlives the failure; only the state of the attempt is cleared.
  EXPECT_TRUE(dialog_->user_wants_to_update);
  EXPECT_TRUE(dialog_->isVisible());

  // The next press starts afresh and can succeed.
  log_.clear();
  serve_installer(body, key_.sign_installer("1.2.0", body));
  dialog_->downloadButton->click();
  wait_for_the_end();
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "end 0");
}

TEST_F(UpdateWindowTest, AManifestWithoutWinNameWritesTheConsoleLineAndShowsNoBox) {
  nlohmann::json m = manifest();
  // The flow runs as LINUX here, yet a missing WIN name is enough to refuse the manifest.
  m.erase("win_name");
  serve_manifest(m);
  dialog_->show();
  // Capturing starts before the press so that no output is missed. The text is compared whole, so
  // any further console line would fail the test.
  ConsoleCapture console;
  dialog_->downloadButton->click();
  wait_for_the_end();
  const std::string out = console.text();

  EXPECT_EQ(out, "Update Error Failed to update the application. Error: the manifest has no "
                 "\"win_name\"\n");
  EXPECT_TRUE(log_.empty());  // no progress window, no box
  EXPECT_FALSE(dialog_->download_in_progress);
  // The manifest is refused before the installer is requested.
  EXPECT_TRUE(backend().requests(kInstallerPath).empty());
}

TEST_F(UpdateWindowTest, ASecondPressDuringTheDownloadIsIgnored) {
  const std::string body = HttpsBackend::generated_body(50'000);
  RouteOptions slow;
  // After 10,000 of 50,000 bytes the backend pauses for 500 ms, which keeps the download open for
  // the press that comes at 200 ms.
  slow.pause_after = 10'000;
  slow.pause = 500ms;
  serve_installer(body, key_.sign_installer("1.2.0", body), slow);
  dialog_->show();
  dialog_->downloadButton->click();
  // Comes before the event loop has run at all, so the first press must have marked the attempt as
  // running by the time click() returns.
  dialog_->downloadButton->click();
  // And once more while the progress window is up.
  QTimer::singleShot(200ms, dialog_.get(), [this] { dialog_->downloadButton->click(); });
  wait_for_the_end();

  // One request each shows that the extra presses were dropped, not queued for later.
  EXPECT_EQ(backend().requests(kManifestPath).size(), 1u);
  EXPECT_EQ(backend().requests(kInstallerPath).size(), 1u);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), kWindowShown), 1);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "end 0");
}

// The progress window belongs to the body: it opens once the installer is
// answered with one, and is gone before the signature check begins.
TEST_F(UpdateWindowTest, TheProgressWindowOpensWithTheBodyAndGoesBeforeTheCheck) {
  const std::string body = HttpsBackend::generated_body(30'000);
  RouteOptions late;
  late.delay = 1500ms;  // the installer's answer keeps the user waiting
  serve_installer(body, key_.sign_installer("1.2.0", body), late);
  dialog_->show();
  // Taken before the press, so the measured time includes the full delay of the answer.
  const auto pressed = std::chrono::steady_clock::now();
  dialog_->downloadButton->click();
  wait_for_the_end();

  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.front(), kWindowShown);
  EXPECT_EQ(log_.back(), "end 0");
  // 100 ms less than the 1500 ms delay, as a margin for timer inaccuracy.
  EXPECT_GE(watcher_.window_shown_at - pressed, 1400ms);  // not while the request waited
  EXPECT_FALSE(check_->window_up_at_check);
}

// Answered, then silent or closed before the first byte: a receive failure.
TEST_F(UpdateWindowTest, AnAnswerWithoutABodyShowsDownloadFailed) {
  update::UpdateDownloadConfig c = config();
  c.download_limits.stall = net::StallLimit{1s};  // stands in for the real 30 s
  // The limits belong to the configuration given to the download, so flow and dialog are built
  // anew.
  make_flow(c);
  const std::string body = HttpsBackend::generated_body(30'000);
  RouteOptions stalled;
  stalled.pause_after = 0;
  stalled.pause = 20s;
  RouteOptions closed;
  closed.close_after = 0;
  for (const RouteOptions& options : {stalled, closed}) {
    SCOPED_TRACE(options.close_after ? "closed" : "stalled");
    log_.clear();
    // The signature is right in both cases, which leaves the broken transfer as the only cause of
    // failure.
    serve_installer(body, key_.sign_installer("1.2.0", body), options);
    dialog_->show();
    ConsoleCapture console;
    dialog_->downloadButton->click();
    wait_for_the_end();
    const std::string out = console.text();
    // No window line precedes the box, because no byte of the body ever arrived.
    EXPECT_EQ(log_, std::vector<std::string>{"box Download Failed|Error encountered while downloading the update"});
    EXPECT_NE(out.find("Update download failed: the download broke off"), std::string::npos) << out;
    // Transfer failures get their own console line; "Update Error" is the wording for attempts
    // that break down like the refused manifest.
    EXPECT_EQ(out.find("Update Error"), std::string::npos) << out;
    EXPECT_TRUE(cache_names().empty());
    EXPECT_FALSE(dialog_->download_in_progress);
  }
}

// ---------------------------------------------------------------- cancellation

// The installer stalls half-way for longer than the 30 s stall limit and
// longer than wait_for_the_end waits: only the cancel can end it in time.
RouteOptions stalls_half_way() {
  RouteOptions options;
  options.pause_after = 50'000;
  options.pause = 60s;
  return options;
}

TEST_F(UpdateWindowTest, ClosingTheProgressWindowCancelsWithoutABoxOrAFile) {
  const std::string body = HttpsBackend::generated_body(100'000);
  serve_installer(body, key_.sign_installer("1.2.0", body), stalls_half_way());
  bool closed = false;
  bool hidden_at_once = false;
  std::chrono::steady_clock::time_point closed_at;
  watcher_.on_progress = [&](UpdateDownloadWindow& window) {
    // Progress may be reported again before the posted close runs; the exchange lets only the
    // first report post one.
    if (std::exchange(closed, true)) return;
    // As the user's click on the close box: from the event loop.
    QTimer::singleShot(0, &window, [&] {
      closed_at = std::chrono::steady_clock::now();
      window.close();
      // Read straight after close(), so the window must vanish at once and not wait for the
      // transfer to stop.
      hidden_at_once = !window.isVisible();
    });
  };
  dialog_->show();
  ConsoleCapture console;
  dialog_->downloadButton->click();
  wait_for_the_end();
  const std::string out = console.text();
  // Goes into the test report only. The time limit that can fail the test is the one in
  // wait_for_the_end().
  RecordProperty("close_to_attempt_end_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - closed_at)
                                    .count()));

  EXPECT_TRUE(closed);
  EXPECT_TRUE(hidden_at_once);
  EXPECT_EQ(log_, std::vector<std::string>{kWindowShown});  // no "Download Failed"
  EXPECT_EQ(out, "Update download cancelled\n");
  EXPECT_TRUE(cache_names().empty());
  EXPECT_FALSE(dialog_->download_in_progress);
  EXPECT_FALSE(dialog_->download_window);
  EXPECT_TRUE(dialog_->isVisible());

  // The offer is usable again and the next attempt can succeed.
  log_.clear();
  // Drops the handler, which refers to local variables of this test, before the second attempt
  // reports progress.
  watcher_.on_progress = nullptr;
  serve_installer(body, key_.sign_installer("1.2.0", body));
  dialog_->downloadButton->click();
  wait_for_the_end();
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "end 0");
  EXPECT_EQ(cache_names(), std::vector<std::string>{kInstallerName});
}

TEST_F(UpdateWindowTest, ClosingTheOfferMidDownloadLetsTheProgramEndPromptly) {
  const std::string body = HttpsBackend::generated_body(100'000);
  serve_installer(body, key_.sign_installer("1.2.0", body), stalls_half_way());
  // Unlike the callback from SetUp, this one also leaves the loop, so the wait ends when the offer
  // closes.
  context_.end_program = [this](int status) {
    log_.push_back("close " + std::to_string(status));
    loop_.quit();
  };
  watcher_.on_progress = [this](UpdateDownloadWindow&) {
    watcher_.on_progress = nullptr;
    QTimer::singleShot(0, dialog_.get(), [this] { dialog_->close(); });
  };
  dialog_->show();
  dialog_->downloadButton->click();
  wait_for_the_end();
  ASSERT_EQ(log_, (std::vector<std::string>{kWindowShown, "close 0"}));

  // What the executable does once the offer's event loop has ended: the
  // flow goes, and with it the worker, long before the stall would end it.
  const auto start = std::chrono::steady_clock::now();
  flow_.reset();
  const auto teardown = std::chrono::steady_clock::now() - start;
  // Far below both the 30 s stall limit and the 60 s pause, so a flow that merely waited for the
  // transfer to give up would fail.
  EXPECT_LT(teardown, 10s);
  RecordProperty("flow_teardown_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(teardown).count()));
  EXPECT_TRUE(cache_names().empty());
  // Still the two lines from before the teardown.
  EXPECT_EQ(log_.size(), 2u);  // no box, no launch
}

}  // namespace
}  // namespace corvana::gui
