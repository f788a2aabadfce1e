// The main window against the local backend: the linked-device request, the
// UI command queue, the status model's states, the consent question, the
// device menu and closing. Renders each state to PNG.
#include <QComboBox>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "account/linked_devices.h"
#include "gui/app_main.h"
#include "gui/remembered_user.h"
#include "gui/theme.h"
#include "gui_fixture.h"
#include "support/timer_cadence.h"

namespace corvana::gui::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNetwork = "Network Error: Please check your internet connection.";
constexpr const char* kDefect =
    "An unexpected error occurred. Please contact support for assistance.";

LoginGrant grant() { return {42, "tok-9", "Dr Ann Lee"}; }

std::string list_body(const std::string& elements) {
  return R"({"status":1,"pg_device_mapping":[)" + elements + "]}";
}

QStringList items(const QComboBox& menu) {
  QStringList out;
  for (int i = 0; i < menu.count(); ++i) out << menu.itemText(i);
  return out;
}

// The colour a widget paints a few pixels in from its left edge, half-way
// down: a button's face or a label's background.
QColor face_colour(QWidget& widget) {
  const QImage image = widget.grab().toImage();
  return image.pixelColor(8, image.height() / 2);
}

// The text colour of a label as the style sheet resolved it.
QColor text_colour(QLabel& label) {
  label.ensurePolished();
  return label.palette().color(QPalette::WindowText);
}

// Seconds since the epoch of today's local `hh`:`mm`, as the core posts times.
std::string local_time(int hh, int mm) {
  return std::to_string(QDateTime(QDate::currentDate(), QTime(hh, mm)).toSecsSinceEpoch());
}

// Answers the next modal message box with the button of that text, noting
// the box's text; counts the boxes answered.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(QString button) : button_(std::move(button)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      text = box->text();
      QAbstractButton* chosen = nullptr;
      for (QAbstractButton* b : box->buttons()) {
        buttons << b->text();
        if (b->text() == button_) chosen = b;
      }
      buttons.sort();
      if (!chosen) {
        box->close();
        return;
      }
      ++answered;
      if (!render_as.empty()) box->grab().save(QString::fromStdString(render_path(render_as)));
      chosen->click();
    });
    timer_.start();
  }
  QString text;
  QStringList buttons;
  int answered = 0;
  std::string render_as;  // a file name: the box is rendered before the answer

 private:
  QString button_;
  QTimer timer_;
};

class MainWindow : public GuiTest {
 protected:
  std::unique_ptr<AppMain> open(const std::string& body = list_body(R"({"device_id":"QX1"})"),
                                int status = 200) {
    backend().set_route(kLinkedDevicesPath, status, body);
    auto window = std::make_unique<AppMain>(context_, grant());
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_TRUE(wait_until([&] { return window->devices_loaded(); }));
    return window;
  }
};

TEST_F(MainWindow, LinkedDeviceCases) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    QStringList menu;
    QString status_text;  // after the first drain
  };
  const Case cases[] = {
      {"empty list", 200, list_body(""), {"None"}, " "},
      {"id with several words", 200, list_body(R"({"device_id":"QX0014567656729 linked 2021"})"),
       {"None", "QX0014567656729"}, " "},
      {"QX, ZV and other prefixes", 200,
       list_body(R"({"device_id":"ZV200"},{"device_id":"AB300"},{"device_id":"QX100"},)"
                 R"({"device_id":"zv9"},{"device_id":"QX100"})"),
       {"None", "ZV200", "QX100", "QX100"}, " "},
      {"one-character Q", 200, list_body(R"({"device_id":"QX1"},{"device_id":"Q"},{"device_id":"QX2"})"),
       {"None", "QX1"}, kDefect},
      {"defect in the middle", 200,
       list_body(R"({"device_id":"ZV1"},{"serial":"QX2"},{"device_id":"QX3"})"), {"None", "ZV1"},
       kDefect},
      {"status 201", 201, list_body(R"({"device_id":"QX1"})"), {"None"}, "HTTP Error: 201"},
      {"status 403", 403, "forbidden", {"None"}, kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().clear_requests();
    backend().set_route(kLinkedDevicesPath, c.status, c.body);
    auto window = std::make_unique<AppMain>(context_, grant());
    // The list arrives in the background; until then the menu holds "None".
    EXPECT_EQ(items(*window->availabledeviceslist), QStringList{"None"});
    window->show();
    ASSERT_TRUE(wait_until([&] { return window->devices_loaded(); }));
    EXPECT_EQ(window->devicelist, c.menu);
    EXPECT_EQ(items(*window->availabledeviceslist), c.menu);
    EXPECT_EQ(window->availabledeviceslist->currentText(), "None");
    EXPECT_TRUE(wait_until([&] { return window->staustext->text() == c.status_text; }, 2s))
        << window->staustext->text().toStdString();
  }
  const auto requests = backend().requests(kLinkedDevicesPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");
  const nlohmann::json form = nlohmann::json::array(
      {{"tag", "link_device"}, {"device_id", "'NA'"}, {"unique_id", "'NA'"}, {"doctor_id", "42"},
       {"operation_mode", "1"}, {"user_id", "42"}, {"auth_token", "tok-9"}});
  EXPECT_EQ(requests[0]["form"], form);
}

TEST_F(MainWindow, DeviceRequestWithoutAnswer) {
  context_.backend_url = "https://127.0.0.1:1";
  AppMain refused(context_, grant());
  ASSERT_TRUE(wait_until([&] { return refused.devices_loaded(); }));
  refused.call_functionsin_updatequeue();
  EXPECT_EQ(refused.staustext->text(), kNetwork);

  context_.backend_url = backend().url();
  context_.devices_time_limit = 300ms;
  corvana::test::RouteOptions slow;
  slow.delay = 3s;
  backend().set_route(kLinkedDevicesPath, 200, list_body(R"({"device_id":"QX1"})"), slow);
  const auto started = std::chrono::steady_clock::now();
  AppMain late(context_, grant());
  ASSERT_TRUE(wait_until([&] { return late.devices_loaded(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  late.call_functionsin_updatequeue();
  EXPECT_EQ(late.staustext->text(), kNetwork);
  EXPECT_EQ(late.devicelist, QStringList{"None"});
  EXPECT_EQ(GuiContext{}.devices_time_limit, 20s);
}

TEST_F(MainWindow, LayoutAndTexts) {
  auto window = open();
  EXPECT_EQ(window->windowTitle(), "Corvana 1.1.0");
  EXPECT_EQ(window->size(), QSize(400, 350));
  EXPECT_EQ(window->currentusernamelbl->text(), "Welcome Dr Ann Lee");
  EXPECT_EQ(window->currentusernamelbl->font().family(), "Arial");
  EXPECT_EQ(window->currentusernamelbl->font().pixelSize(), 15);
  EXPECT_TRUE(window->currentusernamelbl->font().bold());
  EXPECT_EQ(window->availabledeviceslbl->text(), "Select Device");
  EXPECT_EQ(window->connectbutton->text(), "Connect");
  EXPECT_EQ(window->devicestatus->text(), "Device connection \u2718");
  EXPECT_EQ(window->serverstatus->text(), "Server connection \u2718");
  EXPECT_FALSE(window->consentyesbutton->isVisible());
  EXPECT_FALSE(window->consentnobutton->isVisible());
  // Greeting and button span both columns with 20 px at each side; the
  // two lines sit at the left of their halves.
  EXPECT_EQ(window->currentusernamelbl->geometry().left(), 20);
  EXPECT_EQ(window->currentusernamelbl->geometry().right(), 400 - 20 - 1);
  EXPECT_EQ(window->connectbutton->geometry().left(), 20);
  EXPECT_EQ(window->connectbutton->geometry().right(), 400 - 20 - 1);
  EXPECT_EQ(window->devicestatus->geometry().left(), 20);
  EXPECT_EQ(window->serverstatus->geometry().left(), 200 + 20);
  EXPECT_EQ(window->availabledeviceslist->geometry().left(), 200 + 20);
  EXPECT_GE(window->availabledeviceslist->height(), 14);
  EXPECT_GE(window->staustext->width(), 150);
  EXPECT_GE(window->staustext->height(), 70);
}

// A name or a message carrying markup is shown as typed, never rendered.
TEST_F(MainWindow, OutsideTextIsShownAsTyped) {
  backend().set_route(kLinkedDevicesPath, 200, list_body(R"({"device_id":"QX1"})"));
  AppMain window(context_, LoginGrant{42, "tok-9", "<b>Dr</b> <img src=\"x\"> Ann"});
  window.UpdateStatus("<i>Server</i> said <a href=\"x\">no</a>");
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.staustext->textFormat(), Qt::PlainText);
  QLabel& greeting = *window.currentusernamelbl;
  EXPECT_EQ(greeting.textFormat(), Qt::PlainText);
  EXPECT_EQ(greeting.text(), "Welcome <b>Dr</b> <img src=\"x\"> Ann");
  // Every character of the markup takes room: the tags were not eaten.
  EXPECT_GE(greeting.sizeHint().width(), greeting.fontMetrics().horizontalAdvance(greeting.text()));
}

TEST_F(MainWindow, DrainOrder) {
  auto window = open();
  const auto post = [&](std::vector<UiCommand> commands) {
    // Posted from another thread, as the session's threads do.
    std::thread poster([&] {
      for (auto& c : commands) window->updateuiqueue.post(std::move(c));
    });
    poster.join();
    window->call_functionsin_updatequeue();
  };
  post({{"MarkServerConnected", {}}, {"UpdateStatus", {"Connected!!"}}, {"MarkDeviceConnected", {}}});
  EXPECT_EQ(window->staustext->text(), "");
  EXPECT_TRUE(window->flg_overall_conn_status);

  post({{"MarkServerDisconnected", {}}, {"MarkServerConnected", {}}, {"UpdateStatus", {"Connected!!"}}});
  EXPECT_EQ(window->staustext->text(), "Connected!!");

  post({{"NoSuchOperation", {"x"}}, {"UpdateStatus", {"still running"}}, {"updatestatus", {"y"}}});
  EXPECT_EQ(window->staustext->text(), "still running");

  // The timer drains by itself.
  window->updateuiqueue.post({"UpdateStatus", {"from the timer"}});
  EXPECT_TRUE(wait_until([&] { return window->staustext->text() == "from the timer"; }, 1s));
  // With nothing queued no drain is due: an idle window does not wake.
  EXPECT_FALSE(window->drain_scheduled());
  window->updateuiqueue.post({"UpdateStatus", {"after a quiet spell"}});
  EXPECT_TRUE(wait_until([&] { return window->staustext->text() == "after a quiet spell"; }, 1s));
  EXPECT_FALSE(window->drain_scheduled());
}

// A flood of commands never starves the window: each drain runs one bounded
// batch, so a timer of the main thread keeps its cadence while the backlog
// is worked off, and the commands still run in their order.
TEST_F(MainWindow, FloodKeepsATimerOnCadence) {
  auto window = open();
  constexpr int kCommands = 20000;
  std::thread poster([&] {
    // Marks between the texts keep every command (no status merges).
    for (int i = 0; i < kCommands / 2; ++i) {
      window->updateuiqueue.post({i % 2 ? "MarkServerConnected" : "MarkServerDisconnected", {}});
      window->updateuiqueue.post({"UpdateStatus", {"status " + std::to_string(i)}});
    }
  });
  poster.join();

  std::chrono::milliseconds longest{};
  {
    corvana::test::TimerCadence cadence;
    const QString last = QString::fromStdString("status " + std::to_string(kCommands / 2 - 1));
    ASSERT_TRUE(wait_until([&] { return window->staustext->text() == last; }, 60s));
    longest = cadence.widest();
  }
  // One drain of everything at once would hold the event loop for the whole
  // backlog; a bounded batch takes a few milliseconds. The bound is loose
  // for a loaded machine.
  EXPECT_LT(longest, 500ms);
  EXPECT_TRUE(window->flg_server_conn_status);
}

TEST_F(MainWindow, OutboxLineShowsWhileCapturesWait) {
  auto window = open();
  EXPECT_TRUE(window->outboxstatus->isHidden());
  struct Step {
    std::vector<std::string> args;
    bool shown;
    const char* text;
  };
  const std::string at_1440 = local_time(14, 40);
  const Step steps[] = {
      {{"2"}, true, "Captures waiting to upload: 2"},
      {{"2", at_1440}, true, "Captures waiting to upload: 2 (next try at 14:40)"},
      {{"1", local_time(9, 5)}, true, "Captures waiting to upload: 1 (next try at 09:05)"},
      {{"1", "soon"}, true, "Captures waiting to upload: 1"},
      {{"0", at_1440}, false, ""},
      {{"junk"}, false, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args.front());
    window->updateuiqueue.post({"UpdateOutboxCount", step.args});
    window->call_functionsin_updatequeue();
    EXPECT_EQ(!window->outboxstatus->isHidden(), step.shown);
    EXPECT_EQ(window->outboxstatus->text(), step.text);
  }
  // Inside the window, clear of its left edge.
  window->UpdateOutboxCount("2", QString::fromStdString(at_1440));
  EXPECT_GE(window->outboxstatus->geometry().left(), 20);
  EXPECT_LE(window->outboxstatus->geometry().right(), window->width() - 20);
}

TEST_F(MainWindow, StateTable) {
  auto window = open();
  struct Row {
    const char* name;
    std::vector<const char*> commands;
    bool server, device;
    const char* button;
    QColor face;
    bool menu_usable;
  };
  const QColor connect(colour::kConnect), disconnect(colour::kDisconnect);
  const Row rows[] = {
      {"nothing", {}, false, false, "Connect", connect, true},
      {"server only", {"MarkServerConnected"}, true, false, "Connect", connect, true},
      {"both", {"MarkDeviceConnected"}, true, true, "Disconnect", disconnect, false},
      {"device only", {"MarkServerDisconnected"}, false, true, "Connect", connect, true},
      {"both again", {"MarkServerConnected"}, true, true, "Disconnect", disconnect, false},
      {"nothing again", {"MarkDeviceDisconnected", "MarkServerDisconnected"}, false, false,
       "Connect", connect, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    window->UpdateStatus("stale");
    for (const char* name : row.commands) window->updateuiqueue.post({name, {}});
    window->call_functionsin_updatequeue();
    EXPECT_EQ(window->flg_server_conn_status, row.server);
    EXPECT_EQ(window->flg_device_conn_status, row.device);
    EXPECT_EQ(window->flg_overall_conn_status, row.server && row.device);
    EXPECT_EQ(window->connectbutton->text(), row.button);
    EXPECT_TRUE(window->connectbutton->isEnabled());
    EXPECT_EQ(face_colour(*window->connectbutton), row.face);
    EXPECT_EQ(window->availabledeviceslist->isEnabled(), row.menu_usable);
    if (!row.commands.empty()) {
      EXPECT_EQ(window->staustext->text(), "");
    }
    EXPECT_EQ(window->devicestatus->text(),
              QString("Device connection ") + (row.device ? "\u2714" : "\u2718"));
    EXPECT_EQ(window->serverstatus->text(),
              QString("Server connection ") + (row.server ? "\u2714" : "\u2718"));
    EXPECT_EQ(text_colour(*window->devicestatus), QColor(row.device ? colour::kUp : colour::kDown));
    EXPECT_EQ(text_colour(*window->serverstatus), QColor(row.server ? colour::kUp : colour::kDown));
  }

  window->updateuiqueue.post({"MakeDropDownDisabled", {}});
  window->call_functionsin_updatequeue();
  EXPECT_FALSE(window->availabledeviceslist->isEnabled());
}

TEST_F(MainWindow, CaptureLineShowsWhileACaptureRuns) {
  auto window = open();
  EXPECT_FALSE(window->capturestatus->isVisible());
  struct Step {
    std::vector<UiCommand> commands;
    bool shown;
    const char* text;
  };
  const Step steps[] = {
      {{{"ShowCaptureProgress", {"M-17", "0"}}}, true, "Capturing for record M-17: 0 %"},
      // The progress as the stream carries it, without a trailing ".0".
      {{{"ShowCaptureProgress", {"M-17", "16.0"}}, {"ShowCaptureProgress", {"M-17", "42.0"}}},
       true, "Capturing for record M-17: 42 %"},
      {{{"ShowCaptureProgress", {"M-17", "42.5"}}}, true, "Capturing for record M-17: 42.5 %"},
      // Other commands leave it alone; a broken one is dropped.
      {{{"MarkDeviceConnected", {}}, {"UpdateStatus", {"x"}}, {"ShowCaptureProgress", {"M-17"}}},
       true, "Capturing for record M-17: 42.5 %"},
      // A server's markup is shown as text, never rendered.
      {{{"ShowCaptureProgress", {"<b>M-18</b>", "50.0"}}}, true, "Capturing for record <b>M-18</b>: 50 %"},
      {{{"ClearCaptureProgress", {}}}, false, ""},
      {{{"ShowCaptureProgress", {"7", "100"}}}, true, "Capturing for record 7: 100 %"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    for (const UiCommand& command : step.commands) window->updateuiqueue.post(command);
    window->call_functionsin_updatequeue();
    EXPECT_EQ(window->capturestatus->isVisible(), step.shown);
    EXPECT_EQ(window->capturestatus->text(), step.text);
    EXPECT_EQ(window->capturestatus->textFormat(), Qt::PlainText);
  }
  // Inside the window, below the status text.
  EXPECT_LE(window->capturestatus->geometry().bottom(), window->height());
  EXPECT_GT(window->capturestatus->geometry().top(), window->staustext->geometry().bottom());
}

// After each capture one line says how it ended, until the next capture
// starts; while the end stage runs the capture line says it uploads.
TEST_F(MainWindow, CaptureOutcomeLine) {
  auto window = open();
  const std::string at_1440 = local_time(14, 40), at_0905 = local_time(9, 5);
  const QString folder = "/home/ann/.cache/corvana/outbox/rejected";
  struct Step {
    const char* name;
    std::vector<UiCommand> commands;
    const char* capture_line;  // nullptr: hidden
    QString outcome;           // empty: hidden
  };
  const Step steps[] = {
      {"capture runs", {{"ShowCaptureProgress", {"M-17", "42.0"}}}, "Capturing for record M-17: 42 %", ""},
      // A slow upload: the line says so instead of a progress that no longer moves.
      {"end stage", {{"ShowCaptureUploading", {"M-17"}}}, "Uploading capture M-17 ...", ""},
      {"uploaded", {{"ShowCaptureUploaded", {"M-17", at_1440}}}, nullptr,
       "Capture M-17 uploaded at 14:40"},
      // The worker's own end and the Part's device state leave the outcome.
      {"worker ends", {{"ClearCaptureProgress", {}}, {"MarkDeviceDisconnected", {}}}, nullptr,
       "Capture M-17 uploaded at 14:40"},
      {"next capture", {{"ShowCaptureProgress", {"M-18", "0"}}}, "Capturing for record M-18: 0 %", ""},
      {"saved for later",
       {{"ShowCaptureUploading", {"M-18"}}, {"ShowCaptureSaved", {"M-18", at_0905}}}, nullptr,
       "Capture M-18 saved; it will be sent again at 09:05"},
      {"refused", {{"ShowCaptureProgress", {"M-19", "100"}}, {"ShowCaptureRefused", {"M-19", folder.toStdString()}}},
       nullptr, "Capture M-19 was refused by the server; it is kept in " + folder},
      {"aborted", {{"ShowCaptureProgress", {"M-20", "3"}}, {"ShowCaptureAborted", {"M-20"}}}, nullptr,
       "Capture M-20 aborted"},
      {"neither saved nor uploaded", {{"ShowCaptureUploading", {"M-22"}}, {"ShowCaptureLost", {"M-22"}}}, nullptr,
       "Capture M-22 could not be saved or uploaded"},
      {"refused, never saved", {{"ShowCaptureUploading", {"M-23"}}, {"ShowCaptureRefusedUnkept", {"M-23"}}}, nullptr,
       "Capture M-23 was refused by the server and could not be saved"},
      // Broken commands are dropped and change nothing.
      {"broken",
       {{"ShowCaptureUploaded", {"M-21", "soon"}}, {"ShowCaptureSaved", {"M-21"}},
        {"ShowCaptureRefused", {"M-21"}}, {"ShowCaptureAborted", {}}, {"ShowCaptureUploading", {}},
        {"ShowCaptureLost", {}}, {"ShowCaptureRefusedUnkept", {}}},
       nullptr, "Capture M-23 was refused by the server and could not be saved"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const UiCommand& command : step.commands) window->updateuiqueue.post(command);
    window->call_functionsin_updatequeue();
    EXPECT_EQ(window->capturestatus->isVisible(), step.capture_line != nullptr);
    if (step.capture_line) {
      EXPECT_EQ(window->capturestatus->text(), step.capture_line);
    }
    EXPECT_EQ(window->capture_in_progress(), step.capture_line != nullptr);
    EXPECT_EQ(window->captureoutcome->isVisible(), !step.outcome.isEmpty());
    if (!step.outcome.isEmpty()) {
      EXPECT_EQ(window->captureoutcome->text(), step.outcome);
    }
  }

  // The longest line, with its folder, stays inside the window, under the
  // status text and clear of the window's edges.
  window->ShowCaptureRefused("M-19", folder);
  QTest::qWait(20);
  const QRect line = window->captureoutcome->geometry();
  EXPECT_GT(line.top(), window->staustext->geometry().bottom());
  EXPECT_GE(line.left(), 20);
  EXPECT_LE(line.right(), window->width() - 20);
  EXPECT_LE(line.bottom(), window->height());
}

// The menu is as wide as its longest serial number needs, in every state,
// and shows the style's drop-down arrow.
TEST_F(MainWindow, DeviceMenuShowsTheWholeSerialNumber) {
  auto window = open(list_body(R"({"device_id":"QX10427"},{"device_id":"ZV0014567656729"})"));
  QComboBox& menu = *window->availabledeviceslist;
  for (const QString& serno : {QString("QX10427"), QString("ZV0014567656729")}) {
    for (const bool usable : {true, false}) {
      SCOPED_TRACE(serno.toStdString() + (usable ? " usable" : " disabled"));
      window->select_device(serno);
      menu.setEnabled(usable);
      QTest::qWait(20);
      QStyleOptionComboBox option;
      option.initFrom(&menu);
      option.currentText = menu.currentText();
      const QRect field =
          menu.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &menu);
      // Room for the whole text of the longest entry, not an elided one.
      EXPECT_GE(field.width(), menu.fontMetrics().horizontalAdvance("ZV0014567656729"));
      EXPECT_LE(menu.geometry().right(), window->width() - 20);

      // The arrow: the part of the menu right of the text holds pixels far
      // from the menu's face colour.
      const QImage image = menu.grab().toImage();
      const QColor face = image.pixelColor(3, image.height() / 2);
      int marks = 0;
      for (int x = field.right() + 1; x < image.width() - 3; ++x)
        for (int y = 2; y < image.height() - 2; ++y) {
          const QColor c = image.pixelColor(x, y);
          if (std::abs(c.lightness() - face.lightness()) > 30) ++marks;
        }
      EXPECT_GE(marks, 4);
    }
  }
  window->showMaximized();
  QTest::qWait(50);
  EXPECT_GE(menu.width(), menu.sizeHint().width());
}

TEST_F(MainWindow, RemembersTheChosenDevice) {
  struct Step {
    const char* name;
    std::string linked;
    const char* choose;  // nullptr: no choice made
    const char* shown_next;
  };
  const Step steps[] = {
      {"nothing remembered", list_body(R"({"device_id":"QX1"},{"device_id":"ZV2"})"), "ZV2", "None"},
      {"chosen last time", list_body(R"({"device_id":"QX1"},{"device_id":"ZV2"})"), nullptr, "ZV2"},
      {"no longer linked", list_body(R"({"device_id":"QX1"})"), nullptr, "None"},
      {"linked again", list_body(R"({"device_id":"QX1"},{"device_id":"ZV2"})"), "None", "ZV2"},
      {"\"None\" forgets it", list_body(R"({"device_id":"QX1"},{"device_id":"ZV2"})"), nullptr, "None"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto window = open(step.linked);
    EXPECT_EQ(window->availabledeviceslist->currentText(), step.shown_next);
    if (step.choose) Q_EMIT window->availabledeviceslist->textActivated(step.choose);
  }

  // Kept with the remembered user name; another user does not inherit it.
  auto window = open(list_body(R"({"device_id":"QX1"},{"device_id":"ZV2"})"));
  Q_EMIT window->availabledeviceslist->textActivated("QX1");
  remember_user_name("bob");
  EXPECT_EQ(open(list_body(R"({"device_id":"QX1"})"))->availabledeviceslist->currentText(), "None");
}

TEST_F(MainWindow, CloseAsksWhileACaptureRuns) {
  constexpr const char* kQuestion =
      "A capture is in progress. Closing now ends it and it will not be uploaded. Close anyway?";
  struct Case {
    const char* name;
    std::vector<UiCommand> commands;
    bool controller_capture;  // the controller runs one the line does not show yet
    bool unattended;
    const char* answer;  // nullptr: nothing asks
    bool closes;
  };
  const Case cases[] = {
      {"capture, keep open", {{"ShowCaptureProgress", {"M-1", "10"}}}, false, false, "Keep open", false},
      {"capture, close", {{"ShowCaptureProgress", {"M-1", "10"}}}, false, false, "Close", true},
      {"end stage, keep open", {{"ShowCaptureUploading", {"M-1"}}}, false, false, "Keep open", false},
      {"started, not drained yet", {}, true, false, "Keep open", false},
      {"capture, unattended", {{"ShowCaptureProgress", {"M-1", "10"}}}, true, true, nullptr, true},
      {"capture over", {{"ShowCaptureProgress", {"M-1", "10"}}, {"ShowCaptureAborted", {"M-1"}}}, false,
       false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.unattended = c.unattended;
    end_calls_.clear();
    auto window = open();
    int killed = 0;
    window->set_seams({.on_connect = {},
                       .forceconnect = {},
                       .killall = [&] { ++killed; },
                       .capture_running = [&] { return c.controller_capture; }});
    for (const UiCommand& command : c.commands) window->updateuiqueue.post(command);
    window->call_functionsin_updatequeue();

    BoxAnswerer answerer(c.answer ? c.answer : "");
    if (std::string(c.name) == "capture, close") answerer.render_as = "main_close_question.png";
    window->close();
    EXPECT_EQ(answerer.answered, c.answer ? 1 : 0);
    if (c.answer) {
      EXPECT_EQ(answerer.text, kQuestion);
      EXPECT_EQ(answerer.buttons, (QStringList{"Close", "Keep open"}));
    } else {
      EXPECT_EQ(answerer.text, "") << "no box";
    }
    EXPECT_EQ(window->isVisible(), !c.closes);
    EXPECT_EQ(killed, c.closes ? 1 : 0);
    EXPECT_EQ(end_calls_.size(), c.closes ? 1u : 0u);
  }

  // A quit request (a signal, the session's end) runs OnClose: never asks.
  context_.unattended = false;
  auto window = open();
  window->ShowCaptureProgress("M-2", "50");
  BoxAnswerer answerer("Keep open");
  window->OnClose();
  EXPECT_EQ(answerer.answered, 0);
  EXPECT_FALSE(window->isVisible());
}

// Saved captures lose nothing by closing: the window says when they go and
// closes without asking.
TEST_F(MainWindow, CloseWithWaitingCapturesSaysWhenTheyGo) {
  auto window = open();
  window->UpdateOutboxCount("2");
  BoxDismisser boxes;
  CapturedOutput output;
  window->close();
  EXPECT_EQ(output.finish(),
            "Called onclose\n2 captures wait to upload; they will be sent at the next start.\n");
  EXPECT_EQ(boxes.closed, 1);
  EXPECT_EQ(boxes.text, "2 captures wait to upload; they will be sent at the next start.");
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(end_calls_, std::vector<int>{0});
}

TEST_F(MainWindow, ConsentQuestion) {
  auto window = open();
  int forced = 0, killed = 0;
  window->set_seams({.on_connect = {}, .forceconnect = [&] { ++forced; }, .killall = [&] { ++killed; }});

  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    window->updateuiqueue.post({"ReplaceSessionConsent", {}});
    window->call_functionsin_updatequeue();
    EXPECT_TRUE(window->consentyesbutton->isVisible());
    EXPECT_TRUE(window->consentnobutton->isVisible());
    EXPECT_EQ(window->consentyesbutton->text(), "Yes");
    EXPECT_EQ(window->consentnobutton->text(), "No");
    EXPECT_EQ(window->size(), QSize(400, 420));
    EXPECT_FALSE(window->availabledeviceslist->isEnabled());
    EXPECT_FALSE(window->connectbutton->isEnabled());
    EXPECT_EQ(window->staustext->text(),
              "This device is already being used from another computer.\nDo you want to "
              "terminate previous session and continue here?");
    QTest::qWait(20);
    if (yes) window->grab().save(QString::fromStdString(render_path("main_consent.png")));

    QTest::mouseClick(yes ? window->consentyesbutton : window->consentnobutton, Qt::LeftButton);
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(killed, yes ? 0 : 1);
    EXPECT_FALSE(window->consentyesbutton->isVisible());
    EXPECT_EQ(window->size(), QSize(400, 350));
    EXPECT_EQ(window->staustext->text(), "");
    EXPECT_TRUE(window->availabledeviceslist->isEnabled());
    EXPECT_TRUE(window->connectbutton->isEnabled());
  }
}

TEST_F(MainWindow, DeviceMenuAndConnectSeam) {
  auto window = open(list_body(R"({"device_id":"QX1"},{"device_id":"ZV2"})"));
  int presses = 0;
  window->set_seams({.on_connect = [&] { ++presses; }, .forceconnect = {}, .killall = {}});

  CapturedOutput output;
  EXPECT_TRUE(window->select_device("ZV2"));
  EXPECT_FALSE(window->select_device("QX9"));
  const std::string out = output.finish();
  EXPECT_EQ(window->availabledeviceslist->currentText(), "ZV2");
  EXPECT_TRUE(out.starts_with("New value: ZV2\n")) << out;
  EXPECT_NE(out.find("QX9"), std::string::npos);

  // Picking from the menu runs the same handler.
  CapturedOutput picked;
  Q_EMIT window->availabledeviceslist->textActivated("QX1");
  EXPECT_EQ(picked.finish(), "New value: QX1\n");

  QTest::mouseClick(window->connectbutton, Qt::LeftButton);
  EXPECT_EQ(presses, 1);

  // A new window selects the device picked last; an unknown serial number
  // leaves that selection.
  auto fresh = open(list_body(R"({"device_id":"QX1"})"));
  fresh->select_device("ZV404");
  EXPECT_EQ(fresh->availabledeviceslist->currentText(), "QX1");
}

TEST_F(MainWindow, CloseRunsTeardownAndEnds) {
  auto window = open();
  int killed = 0;
  window->set_seams({.on_connect = {}, .forceconnect = {}, .killall = [&] { ++killed; }});
  CapturedOutput output;
  window->close();
  EXPECT_EQ(output.finish(), "Called onclose\n");
  EXPECT_EQ(killed, 1);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(end_calls_, std::vector<int>{0});
  // Commands that arrive after the close are not run.
  window->updateuiqueue.post({"UpdateStatus", {"late"}});
  QTest::qWait(250);
  EXPECT_NE(window->staustext->text(), "late");

  // With the real session controller and nothing connected, closing ends
  // the program at once.
  auto real = open();
  end_calls_.clear();
  CapturedOutput teardown;
  const auto started = std::chrono::steady_clock::now();
  real->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(teardown.finish().starts_with("Called onclose\n")) << teardown.out();
  EXPECT_EQ(end_calls_, std::vector<int>{0});
}

// Each state as the user sees it: the texts of every line, with the chosen
// device kept throughout; each is saved to PNG for a look by eye.
TEST_F(MainWindow, RenderEachState) {
  auto window = open(list_body(R"({"device_id":"QX0014567656729"},{"device_id":"ZV2"})"));
  ASSERT_TRUE(window->select_device("QX0014567656729"));
  window->call_functionsin_updatequeue();
  const QString device_message = "Could not connect to the device. \nPlease re-connect or restart the device";
  struct State {
    const char* png;
    std::function<void()> enter;
    bool server, device;
    const char* button;
    QString status;
  };
  const State states[] = {
      {"main_nothing_connected.png", [] {}, false, false, "Connect", " "},
      {"main_server_only.png", [&] { window->MarkServerConnected(); }, true, false, "Connect", ""},
      {"main_device_only.png",
       [&] {
         window->MarkServerDisconnected();
         window->MarkDeviceConnected();
       },
       false, true, "Connect", ""},
      {"main_both_connected.png",
       [&] {
         window->MarkServerConnected();
         window->UpdateStatus("Connected!!");
       },
       true, true, "Disconnect", "Connected!!"},
      {"main_device_message.png",
       [&] {
         window->MarkServerDisconnected();
         window->UpdateStatus(device_message);
       },
       false, true, "Connect", device_message},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.png);
    state.enter();
    QTest::qWait(20);
    EXPECT_EQ(window->currentusernamelbl->text(), "Welcome Dr Ann Lee");
    EXPECT_EQ(window->availabledeviceslbl->text(), "Select Device");
    EXPECT_EQ(window->availabledeviceslist->currentText(), "QX0014567656729");
    EXPECT_EQ(window->connectbutton->text(), state.button);
    EXPECT_EQ(window->devicestatus->text(),
              QString("Device connection ") + (state.device ? "\u2714" : "\u2718"));
    EXPECT_EQ(window->serverstatus->text(),
              QString("Server connection ") + (state.server ? "\u2714" : "\u2718"));
    EXPECT_EQ(window->staustext->text(), state.status);
    for (QWidget* line : std::initializer_list<QWidget*>{window->currentusernamelbl, window->availabledeviceslbl,
                                                          window->availabledeviceslist, window->connectbutton,
                                                          window->devicestatus, window->serverstatus,
                                                          window->staustext})
      EXPECT_TRUE(line->isVisible()) << line->objectName().toStdString();
    EXPECT_FALSE(window->consentyesbutton->isVisible());
    EXPECT_TRUE(window->grab().save(QString::fromStdString(render_path(state.png))));
  }

  // The capture lines, saved for a look by eye; their texts are checked by
  // the capture-line tests above.
  const auto render = [&](const char* name) {
    QTest::qWait(20);
    EXPECT_TRUE(window->grab().save(QString::fromStdString(render_path(name))));
  };
  window->MarkServerConnected();
  window->MarkDeviceConnected();
  window->ShowCaptureProgress("M-17", "42.0");
  window->UpdateOutboxCount("2", QString::fromStdString(local_time(14, 40)));
  render("main_capturing.png");
  window->ShowCaptureUploading("M-17");
  render("main_uploading.png");
  window->ShowCaptureUploaded("M-17", QString::fromStdString(local_time(14, 32)));
  window->MarkDeviceDisconnected();
  render("main_uploaded.png");
  window->ShowCaptureSaved("M-17", QString::fromStdString(local_time(14, 40)));
  render("main_saved.png");
  window->ShowCaptureRefused("M-17", "/home/ann/.cache/corvana/outbox/rejected");
  render("main_refused.png");
  window->ShowCaptureLost("M-17");
  render("main_lost.png");
  window->ShowCaptureAborted("M-17");
  window->MakeDropDownDisabled();
  render("main_aborted_menu_disabled.png");
}

}  // namespace
}  // namespace corvana::gui::test
