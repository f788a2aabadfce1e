// Start-up against the local backend: the manifest cases, the network box
// that ends the program, and the update offer.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "gui/startup.h"
#include "gui/update_dialog.h"
#include "gui_fixture.h"
#include "update/update_check.h"

namespace corvana::gui::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManifestPath = "/updates/version_info.json";
constexpr const char* kBoxTitle = "Network Connectivity Issue";
constexpr const char* kBoxText =
    "Unable to connect to the server. Please check your network connection and try again.";

class Startup : public GuiTest {};

// Runs one table through run_update_check, giving each row its own reply, box dismisser, probe and
// captured output, so that a row is judged only by what it caused itself.
TEST_F(Startup, ManifestCases) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listening
    const char* body;
    StartupNext next;
    const char* line;  // start of the one console line; nullptr: none
  };
  // Against the 1.1.0 that the first row calls equal, 1.10.0 is offered but 1.09 is not, although
  // 9 exceeds 1 as a whole number. Text order gives both results: "0" sorts after "." in the first
  // and before "1" in the second. A bad version or a 404 still leads to login; a page that is not
  // JSON counts as a network failure even with status 200.
  const Case cases[] = {
      {"equal", 200, R"({"version":"1.1.0"})", StartupNext::Login, nullptr},
      {"1.10.0", 200, R"({"version":"1.10.0"})", StartupNext::UpdateOffer, nullptr},
      {"1.09", 200, R"({"version":"1.09"})", StartupNext::Login, nullptr},
      {"number 1.2", 200, R"({"version":1.2})", StartupNext::Login,
       "Error checking for updates: "},
      {"missing", 200, R"({"url":"https://x/y"})", StartupNext::Login,
       "Error checking for updates: "},
      {"404", 404, "gone", StartupNext::Login,
       "Error checking for updates: Server returned status code 404"},
      {"HTML with 200", 200, "<html><body>Sign in to the Wi-Fi</body></html>",
       StartupNext::Ended, "Error checking for updates: Network error - "},
      {"nothing listening", 0, "", StartupNext::Ended,
       "Error checking for updates: Network error - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list grows with each ending, so a row left uncleared would pass its entry on to the
    // next.
    end_calls_.clear();
    if (c.status == 0)
      context_.manifest_url = "https://127.0.0.1:1/version_info.json";
    else
      backend().set_route(kManifestPath, c.status, c.body);

    BoxDismisser dismisser;
    // Stays -1 if no modal box is ever seen, so the later check for 0 also fails when the box
    // never appeared.
    int ends_before_box_closed = -1;
    QTimer probe;  // notes whether the program ended while the box was still up
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (QApplication::activeModalWidget() && ends_before_box_closed < 0)
        ends_before_box_closed = static_cast<int>(end_calls_.size());
    });
    // The timer fires only while an event loop runs, here the one that serves the box during
    // run_update_check. Only the first sighting is kept: 0 means no ending had been recorded by
    // then, 1 that it came too early.
    probe.start(5);
    CapturedOutput output;
    const StartupNext next = run_update_check(context_);
    output.finish();
    const std::string& out = output.out();

    EXPECT_EQ(next, c.next);
    if (c.line) {
      EXPECT_TRUE(out.starts_with(c.line)) << out;
      // A single newline proves that one line was printed and nothing followed it on another.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    if (c.next == StartupNext::Ended) {
      EXPECT_EQ(dismisser.closed, 1);
      EXPECT_EQ(dismisser.title, kBoxTitle);
      EXPECT_EQ(dismisser.text, kBoxText);
      EXPECT_EQ(ends_before_box_closed, 0) << "the program ended before the box was dismissed";
      EXPECT_EQ(end_calls_, std::vector<int>{0});
    } else {
      EXPECT_EQ(dismisser.closed, 0);
      EXPECT_TRUE(end_calls_.empty());
    }
    // Undoes the address set by a row with status 0, so that rows may be added after it or
    // reordered.
    context_.manifest_url = backend().url() + kManifestPath;
  }
  // The manifest was fetched with a plain GET and no body.
  const auto requests = backend().requests(kManifestPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["method"], "GET");
  EXPECT_EQ(requests.back()["body_size"], 0);
}

// The reply would take 3 s and offers version 9, but the call allows 300 ms. Returning in under
// 2.5 s shows that the limit cut the wait short and not the reply.
TEST_F(Startup, ManifestTimeLimitIsANetworkFailure) {
  corvana::test::RouteOptions slow;
  slow.delay = 3s;
  backend().set_route(kManifestPath, 200, R"({"version":"9"})", slow);
  const net::HttpsClient http(backend().ca_file());
  CapturedOutput output;
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      update::check_for_update(http, context_.manifest_url, "1.1.0", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  output.finish();
  EXPECT_EQ(result.outcome, update::UpdateOutcome::NetworkFailure);
  EXPECT_LT(took, 2500ms);
  // The call above passes its own short limit, so the default is checked here as a value, without
  // waiting for it.
  EXPECT_EQ(update::kManifestTimeLimit, 15s);
}

// No BoxDismisser is used here, so the box has to go away through box_close_after alone.
TEST_F(Startup, UnattendedNetworkBoxClosesItselfAndEnds) {
  backend().set_route(kManifestPath, 200, "<html></html>");
  context_.unattended = true;
  context_.box_close_after = 200ms;
  CapturedOutput output;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_update_check(context_), StartupNext::Ended);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string out = output.finish();
  // A shorter time would mean that the box was skipped or closed before its 200 ms were up.
  EXPECT_GE(took, 200ms);
  // Searched for and not compared whole, since the output may hold other lines, such as the update
  // check's error.
  EXPECT_NE(out.find(std::string(kBoxTitle) + ": " + kBoxText + "\n"), std::string::npos) << out;
  EXPECT_EQ(end_calls_, std::vector<int>{0});
}

TEST_F(Startup, UpdateOfferWindow) {
  UpdateDialog offer(context_);
  int downloads = 0;
  offer.set_download_handler([&](UpdateDialog& dialog) {
    EXPECT_EQ(&dialog, &offer);
    ++downloads;
  });
  offer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&offer));
  EXPECT_EQ(offer.windowTitle(), "Update Available for Corvana");
  EXPECT_EQ(offer.size(), QSize(300, 200));
  EXPECT_EQ(offer.updateLabel->text(), "A new version of Corvana is available!");
  EXPECT_EQ(offer.downloadButton->text(), "Download && Update") << "shown as one \"&\"";
  EXPECT_FALSE(offer.user_wants_to_update);
  EXPECT_FALSE(offer.download_in_progress);
  EXPECT_TRUE(offer.download_window.isNull());
  // Padding: 30 px at both sides of the label and of the button; the button
  // below the label.
  EXPECT_EQ(offer.updateLabel->geometry().left(), 30);
  // QRect::right() is left + width - 1, so a 240 px wide label starting at 30 ends at 269.
  EXPECT_EQ(offer.updateLabel->geometry().right(), 300 - 30 - 1);
  EXPECT_EQ(offer.downloadButton->geometry().left(), 30);
  EXPECT_EQ(offer.downloadButton->geometry().right(), 300 - 30 - 1);
  // bottom() is likewise the last row inside the label, so 40 more leaves at least 39 clear rows
  // between the two.
  EXPECT_GE(offer.downloadButton->geometry().top(), offer.updateLabel->geometry().bottom() + 40);

  offer.grab().save(QString::fromStdString(render_path("update_offer.png")));

  QTest::mouseClick(offer.downloadButton, Qt::LeftButton);
  EXPECT_EQ(downloads, 1);
  EXPECT_TRUE(end_calls_.empty());

  // Set by hand so that the false read after closing can only come from the closing itself.
  offer.user_wants_to_update = true;
  offer.close();  // the close box
  EXPECT_FALSE(offer.user_wants_to_update);
  EXPECT_FALSE(offer.isVisible());
  EXPECT_EQ(end_calls_, std::vector<int>{0});
}

// The press may come after show() has returned, hence the wait. Showing the window a second time
// must not press again; the 50 ms give a late second press time to be counted.
TEST_F(Startup, AcceptUpdatePressesDownloadOnceShown) {
  UpdateDialog offer(context_);
  int downloads = 0;
  offer.set_download_handler([&](UpdateDialog&) { ++downloads; });
  offer.set_accept_update(true);
  offer.show();
  EXPECT_TRUE(wait_until([&] { return downloads == 1; }));
  offer.hide();
  offer.show();
  QTest::qWait(50);
  EXPECT_EQ(downloads, 1);
}

}  // namespace
}  // namespace corvana::gui::test
