// The main window with its session controller: the Connect button's three
// results, Disconnect, the consent question and the line of how each capture
// ended, against the real peers.
// The window is offscreen; the queue is drained by hand where the event
// loop would drain it.

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <fstream>
#include <thread>

#include "gui/app_main.h"
#include "gui/connect_flow.h"
#include "gui/gui_context.h"
#include "net/https_client.h"
#include "session/faceless.h"
#include "session_fixture.h"
#ifndef _WIN32
#include "support/test_pty.h"
#endif
#include "support/timer_cadence.h"

namespace corvana::test {
namespace {

using gui::AppMain;

#ifndef _WIN32
// Under a sanitizer the resident size measures the tool's shadow memory and
// quarantine, not the linker's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsTheLinkers = false;
#else
constexpr bool kResidentSizeIsTheLinkers = true;
#endif

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// The peak resident size starts again from the present one.
void reset_peak_resident_size() { std::ofstream("/proc/self/clear_refs") << "5"; }

#endif

// Presses the window's close box and answers the question it asks with
// "Close"; returns the question's text (empty when none was asked).
std::string close_answering_close(AppMain& window) {
  std::string asked;
  QTimer answer;
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    asked = box->text().toStdString();
    for (QAbstractButton* button : box->buttons())
      if (button->text() == "Close") button->click();
  });
  answer.start();
  window.close();
  return asked;
}

class WindowSession : public SessionPeers {
 protected:
  void SetUp() override {
    SessionPeers::SetUp();
    // No device remembered from an earlier test: each window starts at "None".
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Corvana", "Corvana linker").clear();
    backend_->set_route("/guna/v1/functions_android/function.php", 200,
                        R"({"pg_device_mapping":[{"device_id":"QX1"},{"device_id":"ZV2"}]})");
    http_ = std::make_unique<net::HttpsClient>(backend_->ca_file());
    context_.http = http_.get();
    context_.version = "1.1.0";
    context_.backend_url = backend_->url();
    context_.end_program = [](int) {};
  }

  // A window whose seams run against a controller made from `s`.
  std::unique_ptr<AppMain> open_window(const Settings& s) {
    gui::LoginGrant grant{42, "tok", "Dr Ann"};
    auto window = std::make_unique<AppMain>(context_, grant);
    controller_ = &gui::attach_session(*window, s);
    EXPECT_TRUE(ui_wait([&] { return window->devices_loaded(); }));
    window->call_functionsin_updatequeue();
    return window;
  }

  // A window connected through its Connect button to the simulated device.
  std::unique_ptr<AppMain> connected_window(std::function<void(std::map<std::string, std::string>&)> tweak = {}) {
    plug_device();
    auto window = open_window(settings(std::move(tweak)));
    EXPECT_TRUE(window->select_device("QX1"));
    window->connectbutton->click();
    settle(*window);
    return window;
  }

  // Lets the controller's answer to a button arrive, then drains the queue
  // as the next timer would.
  static void settle(AppMain& window) {
    EXPECT_TRUE(ui_wait([&] { return !window.waiting(); }));
    window.call_functionsin_updatequeue();
  }

  void close_window(std::unique_ptr<AppMain>& window) {
    controller_ = nullptr;
    window.reset();
  }

  // Lets the event loop run until `done` holds; false after `limit`.
  static bool ui_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static std::string line(const QLabel* label) { return label->text().toStdString(); }
  static std::string colour(const QWidget* w) { return w->property("conn").toString().toStdString(); }

  gui::GuiContext context_;
  std::unique_ptr<net::HttpsClient> http_;
  session::Faceless* controller_ = nullptr;  // owned by the window
};

TEST_F(WindowSession, ConnectResultsShowTheirTexts) {
  struct Case {
    const char* name;
    bool device;
    bool server;
    const char* status;
    const char* button;
    bool device_up;
    bool server_up;
    bool menu_enabled;
  };
  const Case cases[] = {
      {"result 0", true, true, "Connected!!", "Disconnect", true, true, false},
      {"result -1", false, true, "Could not connect to the device. \nPlease re-connect or restart the device",
       "Connect", false, true, true},
      {"result -2", true, false, "Error connecting with server. Please retry.", "Connect", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device) plug_device();
    auto window = open_window(settings([&](auto& env) {
      if (!c.server) env["CORVANA_SOCKET_URL"] = "http://127.0.0.1:1";
    }));
    ASSERT_TRUE(window->select_device("QX1"));
    window->connectbutton->click();
    EXPECT_TRUE(console_->has_line("Pressed OnConnect"));
    settle(*window);
    EXPECT_EQ(window->staustext->text().toStdString(), c.status);
    EXPECT_EQ(window->connectbutton->text().toStdString(), c.button);
    EXPECT_TRUE(window->connectbutton->isEnabled());
    EXPECT_EQ(line(window->devicestatus), c.device_up ? "Device connection \u2714" : "Device connection \u2718");
    EXPECT_EQ(line(window->serverstatus), c.server_up ? "Server connection \u2714" : "Server connection \u2718");
    EXPECT_EQ(colour(window->devicestatus), c.device_up ? "up" : "down");
    EXPECT_EQ(colour(window->serverstatus), c.server_up ? "up" : "down");
    EXPECT_EQ(window->flg_overall_conn_status, c.device_up && c.server_up);
    EXPECT_EQ(window->availabledeviceslist->isEnabled(), c.menu_enabled);
    if (c.server) {
      auto announced = socket_->wait_events(1);
      ASSERT_FALSE(announced.empty());
      EXPECT_EQ(announced[0]["args"], Json::array({"pyQX1"}));
    }
    close_window(window);
    device_.reset();
    socket_->reset();
  }
}

TEST_F(WindowSession, NoneSelectedAsksForADevice) {
  auto window = open_window(settings());
  window->connectbutton->click();
  EXPECT_EQ(window->staustext->text().toStdString(), "Please select the valid device");
  EXPECT_EQ(line(window->devicestatus), "Device connection \u2718");
  EXPECT_EQ(line(window->serverstatus), "Server connection \u2718");
  EXPECT_EQ(window->connectbutton->text().toStdString(), "Connect");
  EXPECT_FALSE(console_->has_line("Registering device"));
  EXPECT_TRUE(socket_->clients().empty());
  close_window(window);
}

TEST_F(WindowSession, DisconnectLeavesEverythingDownAndUsable) {
  auto window = connected_window();
  ASSERT_EQ(window->connectbutton->text().toStdString(), "Disconnect");
  window->connectbutton->click();
  settle(*window);
  EXPECT_EQ(window->connectbutton->text().toStdString(), "Connect");
  EXPECT_TRUE(window->connectbutton->isEnabled());
  EXPECT_TRUE(window->availabledeviceslist->isEnabled());
  EXPECT_EQ(line(window->devicestatus), "Device connection \u2718");
  EXPECT_EQ(line(window->serverstatus), "Server connection \u2718");
  EXPECT_FALSE(window->flg_server_conn_status || window->flg_device_conn_status || window->flg_overall_conn_status);
  socket_->wait_disconnects(1);
  EXPECT_TRUE(socket_->clients().empty());
  close_window(window);
}

TEST_F(WindowSession, ClosingTheWindowDuringACaptureEndsEveryThread) {
  auto window = connected_window();
  ASSERT_EQ(window->connectbutton->text().toStdString(), "Disconnect");
  send_event("start_capture", start_payload());
  wait_event("/ul_datastream", 2);
  ASSERT_TRUE(controller_->capture_running());
  // The close box asks first while a capture runs; the answer is "Close".
  EXPECT_EQ(close_answering_close(*window),
            "A capture is in progress. Closing now ends it and it will not be uploaded. Close anyway?");
  EXPECT_TRUE(console_->has_line("Called onclose"));
  // The teardown runs on the controller's thread; the window has not waited.
  ASSERT_TRUE(ui_wait([&] { return !controller_->has_client(); }));
  EXPECT_TRUE(console_->has_line("Faceless Thread Killed"));
  EXPECT_TRUE(console_->has_line("Serial Thread Killed"));
  EXPECT_FALSE(controller_->capture_running());
  EXPECT_FALSE(controller_->has_client());
  socket_->wait_disconnects(1);
  EXPECT_TRUE(socket_->clients().empty());
  // Closing is not a normal end: nothing is written or uploaded.
  EXPECT_FALSE(std::filesystem::exists(result_file()));
  EXPECT_TRUE(backend_->requests("/guna/v1/functions_android/file_upload_new.php").empty());
  close_window(window);
}

// The worker posts the capture line with each new progress it streams, and
// clears it when the capture ends, through the same queue as every text.
TEST_F(WindowSession, CaptureLineNamesTheRecordWhileACaptureRuns) {
  auto window = connected_window();
  send_event("start_capture", start_payload("M-88"));
  wait_event("/ul_datastream", 2);
  ASSERT_TRUE(ui_wait([&] { return !window->capturestatus->isHidden(); }));
  EXPECT_EQ(window->capturestatus->text().toStdString(), "Capturing for record M-88: 0 %");
  send_event("stop_capture", "done");
  ASSERT_TRUE(ui_wait([&] { return window->capturestatus->isHidden(); }));
  EXPECT_TRUE(window->capturestatus->text().isEmpty());
  // Then the line of how it ended, until the next capture starts.
  ASSERT_TRUE(ui_wait([&] { return !window->captureoutcome->isHidden(); }));
  EXPECT_TRUE(window->captureoutcome->text().startsWith("Capture M-88 uploaded at "))
      << window->captureoutcome->text().toStdString();
}

// An aborted capture says so; the endings of the end stage are in
// EachEndOfACaptureShowsItsOutcomeLine.
TEST_F(WindowSession, AnAbortedCaptureSaysSo) {
  auto window = connected_window();
  send_event("start_capture", start_payload("M-89"));
  wait_event("/ul_datastream", 2);
  send_event("abort_capture", Json{{"data", Json{{"abort_flag", 1}}}});
  ASSERT_TRUE(ui_wait([&] { return !window->captureoutcome->isHidden(); }));
  EXPECT_EQ(window->captureoutcome->text().toStdString(), "Capture M-89 aborted");
}

// A text of the window with its marks ("<id>", "<at>", ...) filled in.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
  for (const auto& [mark, value] : marks)
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  return text;
}

// A time as the window shows it: local hh:mm.
std::string clock_of(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString("HH:mm").toStdString();
}

// Each way a real capture's end stage ends, against the backend. While the
// upload waits for its answer (the backend holds it) the capture line says
// so; once the answer is let through, one line says how the capture ended,
// and the waiting-captures line shows what the outbox keeps for a retry.
TEST_F(WindowSession, EachEndOfACaptureShowsItsOutcomeLine) {
  const std::string upload = "/guna/v1/functions_android/file_upload_new.php";
  constexpr auto kRetry = std::chrono::hours(1);  // CORVANA_OUTBOX_RETRY below
  struct Case {
    const char* medical_id;
    int status;
    const char* body;
    // A file put where the outbox folder ("outbox": nothing can be saved)
    // or its folder of refused captures ("outbox/rejected": a refused one
    // cannot be moved there) goes; nullptr: none. A folder without write
    // permission would not stop a test run as root.
    const char* blocked;
    // "<id>" is the medical_id, "<at>" the time the line names (`at` after
    // the answer), "<outbox>" the outbox, "<rejected>" its folder of refused
    // captures.
    const char* outcome;
    std::chrono::seconds at;
    const char* waiting;  // the waiting-captures line; nullptr: hidden
    // A console line that must be there, "<why>" standing for the system's
    // own words; nullptr: none asked for.
    const char* said;
  };
  const Case cases[] = {
      {"M-ok", 200, R"({"status":1})", nullptr, "Capture <id> uploaded at <at>", 0s, nullptr, nullptr},
      {"M-busy", 503, "busy", nullptr, "Capture <id> saved; it will be sent again at <at>", kRetry,
       "Captures waiting to upload: 1 (next try at <at>)", nullptr},
      {"M-bad", 400, "bad", nullptr, "Capture <id> was refused by the server; it is kept in <rejected>", 0s, nullptr,
       nullptr},
      // Kept by nothing for a retry: the capture must not vanish in silence.
      {"M-lost", 503, "busy", "outbox", "Capture <id> could not be saved or uploaded", 0s, nullptr,
       "Capture <id> could not be saved or uploaded and will not be sent again (not saved: <why>; not uploaded: "
       "status 503); nadiData.txt keeps it until the next capture"},
      // Refused ones are said to be kept only where they are.
      {"M-bad-unsaved", 400, "bad", "outbox", "Capture <id> was refused by the server and could not be saved", 0s,
       nullptr,
       "Capture <id> was refused by the backend and is not kept (not saved: <why>); nadiData.txt keeps it until the "
       "next capture"},
      {"M-bad-unmoved", 400, "bad", "outbox/rejected", "Capture <id> was refused by the server; it is kept in <outbox>",
       0s, nullptr, "Saved capture <id> refused by the backend, but not moved: <why>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medical_id);
    std::filesystem::remove_all(dir_ / "outbox");  // no capture of an earlier case waits
    if (c.blocked) {
      std::filesystem::create_directories(std::filesystem::path(dir_ / c.blocked).parent_path());
      std::ofstream(dir_ / c.blocked) << "not a folder";
    }
    backend_->set_route_json(Json{{"path", upload}, {"hold", true}});
    auto window = connected_window([](auto& env) {
      env["CORVANA_UPLOAD_TIMEOUT"] = "60";  // the held answer is not a stall
      env["CORVANA_OUTBOX_RETRY"] = "3600";
    });
    send_event("start_capture", start_payload(c.medical_id));
    wait_event("/ul_datastream", 2);
    send_event("stop_capture", "done");
    ASSERT_TRUE(backend_->wait_for_request(upload, 20s));

    // The upload waits for its answer.
    const std::string uploading = std::string("Uploading capture ") + c.medical_id + " ...";
    ASSERT_TRUE(ui_wait([&] { return line(window->capturestatus) == uploading; })) << line(window->capturestatus);
    EXPECT_TRUE(window->capture_in_progress());
    EXPECT_TRUE(window->captureoutcome->isHidden());

    const auto before = std::chrono::system_clock::now();
    backend_->set_route(upload, c.status, c.body);  // lets the held answer through
    ASSERT_TRUE(ui_wait([&] { return !window->captureoutcome->isHidden(); }));
    const auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(window->capturestatus->isHidden());
    EXPECT_FALSE(window->capture_in_progress());
    // `text` filled in as `shown` should read: the time it names lies
    // between the two readings of the clock.
    const auto expected = [&](const char* text, const std::string& shown) {
      const auto at = [&](std::chrono::system_clock::time_point t) {
        return filled(text, {{"<id>", c.medical_id},
                             {"<at>", clock_of(t + c.at)},
                             {"<rejected>", dir_ / "outbox/rejected"},
                             {"<outbox>", dir_ / "outbox"}});
      };
      return shown == at(after) ? at(after) : at(before);
    };
    EXPECT_EQ(line(window->captureoutcome), expected(c.outcome, line(window->captureoutcome)));
    EXPECT_EQ(!window->outboxstatus->isHidden(), c.waiting != nullptr);
    if (c.waiting) {
      EXPECT_EQ(line(window->outboxstatus), expected(c.waiting, line(window->outboxstatus)));
    }
    if (c.said) {
      const std::string said = filled(c.said, {{"<id>", c.medical_id}});
      const std::string head = said.substr(0, said.find("<why>"));
      const std::string tail = said.substr(said.find("<why>") + 5);
      const auto lines = console_->lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.size() > head.size() + tail.size() && l.starts_with(head) && l.ends_with(tail);
      })) << said;
    }
    close_window(window);
    device_.reset();
    socket_->reset();
    backend_->clear_requests();
  }
}

TEST_F(WindowSession, ClosingTheWindowDuringASlowUploadEndsWithinTwoSecondsAndKeepsTheCapture) {
  const std::string upload = "/guna/v1/functions_android/file_upload_new.php";
  RouteOptions slow;
  slow.delay = std::chrono::seconds(60);
  backend_->set_route(upload, 200, R"({"status":1})", slow);
  auto window = connected_window();
  send_event("start_capture", start_payload());
  wait_event("/ul_datastream", 2);
  send_event("stop_capture", "done");
  ASSERT_TRUE(backend_->wait_for_request(upload, std::chrono::seconds(20)));
  const auto start = std::chrono::steady_clock::now();
  // The close box, while the end stage waits for the upload: it asks, and
  // the answer is "Close".
  EXPECT_FALSE(close_answering_close(*window).empty());
  // The teardown runs on the controller's thread: through once the worker
  // has given up its upload and the client is gone.
  ASSERT_TRUE(ui_wait([&] { return !controller_->capture_running() && !controller_->has_client(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(console_->has_line("the request was cancelled"));
  std::size_t saved = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "outbox")) saved += e.path().extension() == ".form";
  EXPECT_EQ(saved, 1u);
  EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
  close_window(window);
}

TEST_F(WindowSession, ConsentQuestionYesAndNo) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    auto window = open_window(settings());
    ASSERT_TRUE(window->select_device("ZV2"));
    window->connectbutton->click();  // -1: no device, server up
    settle(*window);
    send_event("user_already_exists", Json());
    ASSERT_TRUE(ui_wait([&] {
      window->call_functionsin_updatequeue();
      return window->consentyesbutton->isVisibleTo(window.get());
    }));
    EXPECT_EQ(window->width(), 400);
    EXPECT_EQ(window->height(), 420);
    EXPECT_FALSE(window->connectbutton->isEnabled());
    EXPECT_FALSE(window->availabledeviceslist->isEnabled());
    EXPECT_EQ(window->staustext->text().toStdString(),
              "This device is already being used from another computer.\nDo you want to terminate previous "
              "session and continue here?");
    (yes ? window->consentyesbutton : window->consentnobutton)->click();
    EXPECT_EQ(window->height(), 350);
    EXPECT_TRUE(window->connectbutton->isEnabled());
    EXPECT_TRUE(window->availabledeviceslist->isEnabled());
    EXPECT_FALSE(window->consentyesbutton->isVisibleTo(window.get()));
    if (yes) {
      auto events = socket_->wait_events(2);
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1]["event"], "replace_socket");
      EXPECT_EQ(events[1]["args"], Json::array({"pyZV2"}));
    } else {
      socket_->wait_disconnects(1);
      EXPECT_TRUE(ui_wait([&] { return !controller_->has_client(); }));
      EXPECT_TRUE(socket_->clients().empty());
    }
    close_window(window);
    socket_->reset();
  }
}

// The longest waits of a session run off the main thread: during a slow
// device search and a slow upload the window keeps painting (a 20 ms timer
// never waits 200 ms), and closing it during either ends everything within
// 5 s, with nothing uploaded.
TEST_F(WindowSession, LongWaitsKeepTheWindowResponsiveAndClosePromptly) {
#ifdef _WIN32
  GTEST_SKIP() << "silent devices on links named by a glob; Windows names COM ports only";
#endif
  struct Case {
    const char* name;
    // Starts the long wait on `window`; returns the console line that shows
    // the wait has begun.
    std::function<std::string(std::unique_ptr<AppMain>&)> begin;
  };
  std::vector<std::unique_ptr<DeviceSimProcess>> silent;
  const Case cases[] = {
      {"device search",
       [&](std::unique_ptr<AppMain>& window) {
         // Three ports that take the probe and never answer: about a
         // second each.
         for (int i = 0; i < 3; ++i)
           silent.push_back(std::make_unique<DeviceSimProcess>(dir_ / ("ttySlow" + std::to_string(i)),
                                                               std::vector<std::string>{"--silent"}));
         window = open_window(settings([&](auto& env) { env["CORVANA_SERIAL_PORTS"] = dir_ / "ttySlow*"; }));
         EXPECT_TRUE(window->select_device("QX1"));
         window->connectbutton->click();
         return std::string("Discovering Device");
       }},
      {"upload",
       [&](std::unique_ptr<AppMain>& window) {
         RouteOptions slow;
         slow.delay = 20s;
         backend_->set_route("/guna/v1/functions_android/file_upload_new.php", 200, R"({"status":"ok"})", slow);
         window = connected_window();
         send_event("start_capture", start_payload());
         wait_event("/ul_datastream", 2);
         window->connectbutton->click();  // Disconnect: waits for the upload
         return std::string("Opening nadiData.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AppMain> window;
    const std::string started = c.begin(window);
    ASSERT_TRUE(window);
    window->show();

    ASSERT_TRUE(ui_wait([&] { return console_->has_line(started); }));
    // The longest pause of a 20 ms timer while the window waits.
    TimerCadence cadence;
    const auto watch_until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < watch_until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto widest = cadence.widest();
    EXPECT_TRUE(window->waiting());  // still waiting: the figure is from inside the wait
    EXPECT_EQ(window->cursor().shape(), Qt::BusyCursor);
    EXPECT_FALSE(window->connectbutton->isEnabled());
    EXPECT_LT(widest, 200ms);

    const auto closing = std::chrono::steady_clock::now();
    close_answering_close(*window);  // during the upload it asks first
    close_window(window);  // the controller's threads are joined here
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
    silent.clear();
    device_.reset();
    socket_->reset();
  }
}

// A server that floods the linker while a handler holds the session thread
// costs the linker only the events it cannot keep: memory stays within the
// mailbox's bound, the window keeps painting, and once the handler is through
// the connection answers as before.
TEST_F(WindowSession, AFloodWhileAHandlerBlocksIsShedAndTheLinkStillAnswers) {
#ifdef _WIN32
  GTEST_SKIP() << "ninety pseudo-terminals of the test's own and /proc's resident sizes";
#else
  constexpr std::size_t kFlood = 20000;
  constexpr std::size_t kKept = 1000;  // the mailbox's bound on server events
  const std::string filler(4096, 'x');

  // Connected to the server, no device anywhere yet.
  auto window = open_window(settings([&](auto& env) { env["CORVANA_SERIAL_PORTS"] = dir_ / "ttyQuiet*"; }));
  window->show();
  ASSERT_TRUE(window->select_device("QX1"));
  window->connectbutton->click();
  settle(*window);
  ASSERT_EQ(line(window->serverstatus), "Server connection \u2714");

  // The handler that blocks: a connection test searching ports that take
  // the probe and never answer, a second each, until the test removes them
  // (a minute and a half at most, far longer than the flood takes).
  std::vector<std::unique_ptr<TestPty>> quiet(90);
  for (std::size_t i = 0; i < quiet.size(); ++i) {
    quiet[i] = std::make_unique<TestPty>();
    std::filesystem::create_symlink(quiet[i]->slave_name(), dir_ / ("ttyQuiet" + std::to_string(100 + i)));
  }
  send_event("check_py_connection", "busy");
  ASSERT_TRUE(ui_wait([&] { return console_->count("Discovering Device") == 2; }));

  TimerCadence cadence;
  reset_peak_resident_size();
  const std::size_t resident_before = status_bytes("VmRSS");
  // The control call waits for the server's loop; the main thread goes on
  // painting meanwhile.
  std::thread flood([&] { socket_->flood("user_already_exists", Json{{"filler", filler}}, kFlood); });
  const bool shed = ui_wait([&] { return controller_->server_events_dropped() >= kFlood - kKept; }, 120s);
  flood.join();
  const std::size_t peak_growth = status_bytes("VmHWM") - resident_before;
  // Kept, the flood's payloads alone would take 80 MB.
  if (kResidentSizeIsTheLinkers) {
    EXPECT_LT(peak_growth, 32u << 20) << peak_growth << " bytes";
  }
  ASSERT_TRUE(shed) << controller_->server_events_dropped() << " dropped";
  EXPECT_EQ(controller_->server_events_dropped(), kFlood - kKept);
  EXPECT_TRUE(console_->has_line("Session is behind: dropped \"user_already_exists\" (10000 server events dropped so far)"));
  EXPECT_EQ(console_->count("Received user exists error"), 0u);  // the handler still blocks

  // The ports go; the search ends, the kept events run, and the link answers.
  for (std::size_t i = 0; i < quiet.size(); ++i) std::filesystem::remove(dir_ / ("ttyQuiet" + std::to_string(100 + i)));
  Json events;
  const auto answered = [&](std::size_t count) {
    return ui_wait(
        [&] {
          events = socket_->events();
          return events_named(events, "connection_result_py").size() == count;
        },
        60s);
  };
  ASSERT_TRUE(answered(1));
  ASSERT_TRUE(ui_wait([&] { return console_->count("Received user exists error") > 0; }));
  send_event("check_py_connection", "after");
  ASSERT_TRUE(answered(2)) << controller_->server_events_dropped() << " dropped";
  const auto answers = events_named(events, "connection_result_py");
  EXPECT_EQ(answers[0]["args"][0]["id"], "busy");
  EXPECT_EQ(answers[1]["args"][0]["id"], "after");
  EXPECT_EQ(answers[1]["args"][0]["server_status"], true);
  EXPECT_EQ(answers[1]["args"][0]["device_status"], false);
  EXPECT_EQ(console_->count("Received user exists error"), kKept);
  EXPECT_TRUE(console_->has_line("Session caught up: 19000 server events were dropped (19000 so far)"));
  // Every command the kept events posted has reached the window.
  ASSERT_TRUE(ui_wait([&] { return window->consentyesbutton->isVisibleTo(window.get()); }));
  EXPECT_LT(cadence.widest(), 500ms);
  close_window(window);
#endif
}

}  // namespace
}  // namespace corvana::test
