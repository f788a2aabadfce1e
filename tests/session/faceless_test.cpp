// The session controller end to end: the real Socket.IO server, the local
// HTTPS backend and the simulated device (on a pseudo-terminal, or on a COM
// port under Wine). The window is a recording UiPoster.

#ifdef _WIN32
// winsock2.h ahead of windows.h: the child process support uses sockets.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <filesystem>
#include <future>

#include "outbox/outbox.h"
#include "capture/upload_form.h"
#include "session/faceless.h"
#include "session_fixture.h"

namespace corvana::test {
namespace {

using session::Faceless;

// The threads of this process: a snapshot of the system's threads on
// Windows, the process's task folder elsewhere. 0 when they cannot be
// listed, which no running process has.
std::size_t thread_count() {
  std::size_t n = 0;
#ifdef _WIN32
  const std::unique_ptr<void, decltype(&::CloseHandle)> snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0),
                                                                 &::CloseHandle);
  if (snapshot.get() == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
    if (entry.th32OwnerProcessID == self) ++n;
#else
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
#endif
  return n;
}

// Standard error while it lives (the console capture sees console lines
// alone).
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  // Ends the capture: what was written meanwhile.
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class FacelessTest : public SessionPeers {
 protected:
  std::string only_sid() {
    auto clients = socket_->wait_clients(1);
    return clients.at(0)["sid"].get<std::string>();
  }

  void emit(const std::string& event, const Json& arg) { socket_->emit(event, arg); }
};

// ---- connect results ----

TEST_F(FacelessTest, ServerUnreachableGivesMinusTwoWithoutTryingTheDevice) {
  plug_device();
  auto s = settings([](auto& env) { env["CORVANA_SOCKET_URL"] = "http://127.0.0.1:1"; });
  Faceless f(ui_, s);
  EXPECT_EQ(f.connect(), -2);
  EXPECT_FALSE(f.flg_serverconnected);
  EXPECT_TRUE(console_->has_line("Connecting to websocket server at http://127.0.0.1:1"));
  EXPECT_TRUE(console_->has_line("Websocket creation failed. Marked serverconnected as False"));
  EXPECT_FALSE(console_->has_line("Registering device"));
  // Only the "connect_error" handler speaks to the window.
  EXPECT_EQ(ui_.commands(), (std::vector<UiCommand>{
                                cmd("MarkServerDisconnected"),
                                status("Connection Error.\nPlease Check Your Connection!!"),
                            }));
}

TEST_F(FacelessTest, ServerUpWithoutDeviceGivesMinusOneAndKeepsTheConnection) {
  Faceless f(ui_, settings());
  EXPECT_EQ(f.connect(), -1);
  EXPECT_TRUE(f.flg_serverconnected);
  EXPECT_TRUE(console_->has_line("Connected to theserver"));
  EXPECT_TRUE(console_->has_line("Faceless: Device can't be discovered"));
  EXPECT_EQ(ui_.commands(), (std::vector<UiCommand>{
                                cmd("MarkServerConnected"),
                                status("Connected!!"),
                                cmd("MakeDropDownDisabled"),
                                cmd("MarkDeviceDisconnected"),
                                status("Could not connect to the device. \nPlease re-connect or restart the device"),
                            }));
  auto events = socket_->wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "new-user");
  EXPECT_EQ(events[0]["args"], Json::array({"pyQX0014567656729"}));
  EXPECT_EQ(socket_->clients().size(), 1u);
}

TEST_F(FacelessTest, ServerAndDeviceGiveZero) {
  plug_device();
  Faceless f(ui_, settings());
  f.setDevSrNo("ZV77");
  EXPECT_EQ(f.connect(), 0);
  EXPECT_TRUE(console_->has_line("Registering device"));
  EXPECT_TRUE(console_->has_line(discovered_line()));
  EXPECT_EQ(ui_.commands(), (std::vector<UiCommand>{
                                cmd("MarkServerConnected"),
                                status("Connected!!"),
                                cmd("MakeDropDownDisabled"),
                                cmd("MarkDeviceConnected"),
                                cmd("MakeDropDownDisabled"),
                            }));
  auto events = socket_->wait_events(1);
  EXPECT_EQ(events[0]["args"], Json::array({"pyZV77"}));
  // The device is known now: the next connect tests it instead of searching.
  ui_.clear();
  EXPECT_EQ(f.connect(), 0);
  EXPECT_TRUE(console_->has_line(present_line()));
}

TEST_F(FacelessTest, NewUserIsSentAgainOnlyWhenTheChosenDeviceChanged) {
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  ASSERT_EQ(f.connect(), -1);  // same device: nothing announced
  f.setDevSrNo("QX1");
  ASSERT_EQ(f.connect(), -1);
  ASSERT_EQ(f.connect(), -1);
  // Emits are sent asynchronously: wait for the two, then give a third time
  // to turn up before checking there is none.
  socket_->wait_events(2);
  auto events = socket_->wait_events(3, 300ms);
  ASSERT_EQ(event_names(events), (std::vector<std::string>{"new-user", "new-user"}));
  EXPECT_EQ(events[1]["args"], Json::array({"pyQX1"}));
  EXPECT_EQ(f.currdevice(), "pyQX1");
  EXPECT_EQ(f.newdevice(), "pyQX1");
  EXPECT_TRUE(socket_->stats()["disconnects"].empty());  // the client was not connected again
}

// An open failure of no known kind gives the connection test no value, and
// no value is not false: the device counts as present, nothing is searched.
class UnclassifiedOpens final : public PortLayer {
 public:
  PortOpen open(const std::string& name, SerialPort::Timeout write_timeout) override {
    if (fail) return PortOpen{nullptr, SerialError{SerialErrorKind::Other, "unclassified"}};
    return system_port_layer().open(name, write_timeout);
  }
  std::atomic<bool> fail{false};
};

TEST_F(FacelessTest, NoAnswerFromTheConnectionTestIsNotFalse) {
  plug_device();
  UnclassifiedOpens ports;
  Faceless f(ui_, settings(), session::FacelessSeams{&ports});
  ASSERT_EQ(f.connect(), 0);
  ports.fail = true;
  ui_.clear();
  EXPECT_EQ(f.connect(), 0);
  EXPECT_TRUE(console_->has_line(present_line()));
  EXPECT_EQ(console_->count("Discovering Device"), 1u);
  EXPECT_EQ(ui_.commands(), (std::vector<UiCommand>{cmd("MarkDeviceConnected"), cmd("MakeDropDownDisabled")}));
}

// A window operation whose body throws still answers the window: one line
// names the error, the status says something went wrong, and the Connect
// button's `done` runs with a result of its own. Here the client cannot
// encode the announcement of a serial number that is not UTF-8, neither
// for Connect nor for the consent's Yes. The session goes on: the next
// Connect is answered as ever.
TEST_F(FacelessTest, AWindowOperationWhoseBodyThrowsStillAnswersTheWindow) {
  const std::string error = "[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF";
  std::promise<int> first;  // both outlive the controller, whose last commands may still answer
  std::promise<int> second;
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);  // connected: a changed device is announced on the open connection
  ui_.clear();
  f.connect_async("QX\xff", [&](int result) { first.set_value(result); });
  auto answer = first.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the window was never answered";
  EXPECT_EQ(answer.get(), Faceless::kUnexpectedError);
  EXPECT_TRUE(console_->has_line("Connect failed: " + error)) << console_->text();
  EXPECT_EQ(ui_.commands(), (std::vector<UiCommand>{status("An unexpected error occurred.")}));

  ui_.clear();
  f.forceconnect_async();  // "Yes" to the consent question, for the same device
  EXPECT_TRUE(console_->wait_for("Replacing the session failed: " + error)) << console_->text();
  EXPECT_TRUE(ui_.wait_for(status("An unexpected error occurred.")));

  f.connect_async("QX2", [&](int result) { second.set_value(result); });
  auto next = second.get_future();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get(), Faceless::kDeviceNotFound);
  const auto users = events_named(wait_event("new-user", 2), "new-user");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1]["args"], Json::array({"pyQX2"}));
  EXPECT_TRUE(events_named(socket_->events(), "replace_socket").empty());
}

TEST_F(FacelessTest, WithoutLocalAppDataTheResultGoesToTheTemporaryFolder) {
  const Settings win = load_settings(
      [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "TEMP") return std::string("C:\\Temp");
        return std::nullopt;
      },
      Os::Win, "C:\\Corvana");
  ASSERT_FALSE(win.cache_dir.has_value());
  Faceless f(ui_, win);
  EXPECT_EQ(f.nadidatapath, "C:\\Temp\\nadiData.txt");
  EXPECT_TRUE(console_->has_line("LOCALAPPDATA is not set: the capture result goes to C:\\Temp"));

  const Settings with = load_settings(
      [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "LOCALAPPDATA") return std::string("C:\\Users\\ann\\AppData\\Local");
        return std::nullopt;
      },
      Os::Win, "C:\\Corvana");
  Faceless g(ui_, with);
  EXPECT_EQ(g.nadidatapath, "C:\\Users\\ann\\AppData\\Local\\nadiData.txt");
}

// ---- captures ----

TEST_F(FacelessTest, StartStreamsAndStopUploadsAndReports) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  emit("start_capture", start_payload());
  ASSERT_TRUE(console_->wait_for("Serial Thread Launched"));
  wait_event("/ul_datastream", 3);
  EXPECT_TRUE(f.capture_running());
  // The token stays off the console.
  EXPECT_EQ(console_->text().find("secret-token"), std::string::npos);
  EXPECT_TRUE(console_->has_line("Faceless Thread Launched"));

  emit("stop_capture", "done");
  Json all = wait_event("report_response");
  ASSERT_TRUE(console_->wait_for("Serial Thread Killed"));
  ASSERT_TRUE(console_->wait_for("Faceless Thread Killed"));
  auto reports = events_named(all, "report_response");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["args"][0],
            (Json{{"data", R"({"status":"ok"})"}, {"device_id", "QX0014567656729"}, {"medical_id", "M-17"}}));
  auto uploads = backend_->requests("/guna/v1/functions_android/file_upload_new.php");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(result_file()));
  EXPECT_TRUE(ui_.wait_for(cmd("MarkDeviceDisconnected")));
  EXPECT_TRUE(f.flg_serverconnected);  // the connection stays for the next capture
  EXPECT_FALSE(f.capture_running());
  EXPECT_FALSE(f.nadicapturetriggered);
  // The live events carry the serial number and text arrays of equal length.
  for (const auto& e : events_named(all, "/ul_datastream")) {
    const auto& p = e["args"][0];
    EXPECT_EQ(p["id"], "QX0014567656729");
    EXPECT_EQ(p["pkt"].size(), p["s1"].size());
    EXPECT_EQ(p["s1"].size(), p["s3"].size());
  }
  // The device's port was forgotten: the next capture finds it again.
  ASSERT_EQ(f.connect(), 0);
  EXPECT_GE(console_->count(discovered_line()), 2u);
}

TEST_F(FacelessTest, AbortEndsTheCaptureWithoutFileUploadOrReport) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  emit("start_capture", start_payload());
  wait_event("/ul_datastream", 2);
  emit("abort_capture", Json{{"data", {{"abort_flag", 1}}}});
  ASSERT_TRUE(console_->wait_for("Faceless Thread Killed"));
  ASSERT_TRUE(console_->wait_for("Serial Thread Killed"));
  EXPECT_TRUE(console_->has_line("inside abortflag one"));
  EXPECT_FALSE(std::filesystem::exists(result_file()));
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
  EXPECT_FALSE(f.starteventreceived);
}

TEST_F(FacelessTest, AbortBeforeAnyStartFollowsItsFlag) {
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  ui_.clear();
  // Flag 1 before any start: nothing stopped, nothing posted. Handlers run
  // in order, so the second one's line shows the first has ended.
  emit("abort_capture", Json{{"data", {{"abort_flag", 1}}}});
  emit("abort_capture", Json{{"data", {{"abort_flag", 1}}}});
  ASSERT_TRUE(console_->wait_for("Received Abort Nadi Capture Event:{\"data\":{\"abort_flag\":1}}", 5s, 2));
  EXPECT_FALSE(console_->has_line("inside abortflag one"));
  EXPECT_TRUE(console_->has_line("Received Abort Nadi Capture Event:{\"data\":{\"abort_flag\":1}}"));
  for (const auto& c : ui_.commands()) EXPECT_NE(c.name, "MarkDeviceDisconnected");

  // Any other flag: the device is marked disconnected.
  emit("abort_capture", Json{{"data", {{"abort_flag", 0}}}});
  EXPECT_TRUE(ui_.wait_for(cmd("MarkDeviceDisconnected")));
}

TEST_F(FacelessTest, MalformedPayloadsAreIgnoredWithALine) {
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  struct Case {
    const char* event;
    Json arg;
    const char* line;
  };
  const Case cases[] = {
      {"start_capture", Json{{"other", 1}}, "start_capture ignored: no member \"data\""},
      {"start_capture", Json{{"data", 5}}, "start_capture ignored: \"data\" is not a text"},
      // The token never reaches the console, wherever a bad payload carries it.
      {"start_capture", Json{{"data", {{"medical_id", 1}, {"auth_token", "secret-token"}}}},
       "start_capture ignored: \"data\" is not a text"},
      {"start_capture", Json{{"auth_token", "secret-token"}}, "start_capture ignored: no member \"data\""},
      {"start_capture", Json{{"data", "{not json"}}, "start_capture ignored: \"data\" is not a JSON object"},
      {"start_capture", Json{{"data", R"({"medical_id": 1, "doctor_id": 2})"}},
       "start_capture ignored: missing member \"patient_id\""},
      {"abort_capture", Json{{"data", "text"}}, "abort_capture ignored: no \"data\" object with \"abort_flag\""},
      {"abort_capture", Json{{"data", Json::object()}}, "abort_capture ignored: no \"data\" object with \"abort_flag\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.dump());
    const std::size_t before = console_->count(c.line);
    emit(c.event, c.arg);
    EXPECT_TRUE(console_->wait_for(c.line, 5s, before + 1));
  }
  EXPECT_EQ(console_->text().find("secret-token"), std::string::npos);
  // An event without any argument is bad input too.
  socket_->emit_without_arg("start_capture");
  EXPECT_TRUE(console_->wait_for("start_capture ignored: no member \"data\"", 5s, 3));
  EXPECT_FALSE(f.capture_running());
  EXPECT_FALSE(console_->has_line("Faceless Thread Launched"));
  // Fields read before the bad member keep their values.
  EXPECT_EQ(f.record().medical_id, Json(1));
  EXPECT_EQ(f.record().doctor_id, Json(2));
  EXPECT_FALSE(f.record().patient_id.has_value());
  // Later events are handled normally.
  emit("check_py_connection", 3);
  wait_event("connection_result_py");
}

TEST_F(FacelessTest, ACaptureTokenSeenOnceIsMaskedOnEveryLaterLine) {
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  const std::string token = "tok-seen-31";
  Json data = {{"medical_id", "M-1"}, {"doctor_id", 1}, {"patient_id", 2}, {"clinic_id", 3}, {"auth_token", token}};
  emit("start_capture", Json{{"data", data.dump()}});
  ASSERT_TRUE(console_->wait_for("Faceless Thread Launched"));
  // Lines that print their payload as it came: the token shows as a mask.
  emit("check_py_connection", token);
  wait_event("connection_result_py");
  emit("abort_capture", Json{{"data", {{"abort_flag", 0}}}, {"note", "again " + token}});
  ASSERT_TRUE(console_->wait_for("Faceless Thread Killed"));
  const std::string text = console_->text();
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find("check_py_connection \"***\""), std::string::npos) << text;
  f.killall();
}

TEST_F(FacelessTest, DeviceDisconnectedGoesOutOncePerStartedCapture) {
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  emit("start_capture", start_payload());
  // The capture threads start all the same.
  ASSERT_TRUE(console_->wait_for("Faceless Thread Launched"));
  emit("check_py_connection", 1);  // a second failed connect sequence: no second report
  wait_event("connection_result_py");
  emit("start_capture", start_payload("M-18"));
  wait_event("device_disconnected", 2);
  emit("check_py_connection", 2);
  Json all = wait_event("connection_result_py", 2);
  auto reports = events_named(all, "device_disconnected");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["args"][0], (Json{{"device_id", "QX0014567656729"}}));
  EXPECT_EQ(event_names(all), (std::vector<std::string>{"new-user", "device_disconnected", "connection_result_py",
                                                        "device_disconnected", "connection_result_py"}));
  f.killall();
}

TEST_F(FacelessTest, CheckPyConnectionAnswersWithTheSameId) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  const Json ids[] = {17, "req-4", Json{{"n", 1}, {"tag", "x"}}};
  for (const auto& id : ids) emit("check_py_connection", id);
  socket_->emit_without_arg("check_py_connection");
  Json all = wait_event("connection_result_py", 4);
  auto answers = events_named(all, "connection_result_py");
  ASSERT_EQ(answers.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i]["args"][0], (Json{{"id", ids[i]}, {"server_status", true}, {"device_status", true}}));
  }
  EXPECT_EQ(answers[3]["args"][0]["id"], nullptr);
}

// Nesting from the web page: an argument 64 levels deep is answered; a
// deeper event is dropped with one console line, and the connection stays
// up to answer the next check.
TEST_F(FacelessTest, DeeplyNestedEventsAreDroppedAndTheConnectionStays) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
  };
  const std::string dropped = "socket.io: dropped a malformed packet: payload JSON nested deeper than 64 levels";
  struct Case {
    const char* event;
    std::size_t depth;
    bool answered;
  };
  const Case cases[] = {
      {"check_py_connection", 64, true},      {"check_py_connection", 10000, false},
      {"check_py_connection", 100000, false}, {"no_such_event", 64, false},
      {"no_such_event", 10000, false},        {"no_such_event", 100000, false},
  };
  std::size_t answers = 0;
  std::size_t drops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " at depth " + std::to_string(c.depth));
    const std::string nested = arrays(c.depth);
    ASSERT_EQ(socket_->send_raw("42[\"" + std::string(c.event) + "\"," + nested + "]"), 1);
    const std::string probe = "after " + std::to_string(answers);
    emit("check_py_connection", probe);
    answers += c.answered ? 2 : 1;
    const Json all = wait_event("connection_result_py", answers);
    const auto results = events_named(all, "connection_result_py");
    ASSERT_EQ(results.size(), answers);
    if (c.answered) {
      EXPECT_EQ(results[answers - 2]["args"][0]["id"].dump(), nested);
    }
    EXPECT_EQ(results[answers - 1]["args"][0]["id"], probe);
    if (c.depth > 64) ++drops;
    EXPECT_EQ(console_->count(dropped), drops);
  }
  EXPECT_EQ(socket_->stats()["disconnects"].size(), 0u);
  f.killall();
}

// Wherever a web page puts the access token, and whichever event carries
// it, the token is on no console line.
TEST_F(FacelessTest, TokenIsOnNoConsoleLineWhateverTheShape) {
  StderrCapture err;
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  const Json token_object{{"auth_token", "secret-token"}, {"medical_id", "M-1"}};
  const Json shapes[] = {
      token_object,
      Json{{"a", Json::array({1, Json{{"b", token_object}}})}},
      Json{{"data", token_object.dump()}},
      Json{{"data", Json(token_object.dump()).dump()}},
      Json(token_object.dump()),
      Json{{"data", R"({"auth_token":"secret-token")"}},
  };
  const char* events[] = {"start_capture", "stop_capture", "abort_capture", "check_py_connection"};
  std::size_t checks = 0;
  for (const char* event : events) {
    for (const auto& shape : shapes) emit(event, shape);
    if (std::string(event) == "check_py_connection") checks += std::size(shapes);
  }
  // Handlers run in order: once the last check is answered, every line is out.
  wait_event("connection_result_py", checks);
  EXPECT_TRUE(console_->has_line("Received Stop Nadi Capture Event:{\"data\":\"{\\\"medical_id\\\":\\\"M-1\\\"}\"}"));
  EXPECT_EQ(console_->text().find("secret-token"), std::string::npos);
  EXPECT_EQ(err.text().find("secret-token"), std::string::npos);
  f.killall();
}

// A start_capture "data" text is read with the nesting limit of its own:
// 64 levels are read, deeper text is refused with one line and the session
// goes on. (The record lacks its token, so no capture starts.)
TEST_F(FacelessTest, DeeplyNestedStartDataIsRefused) {
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  const std::string too_deep = "start_capture ignored: \"data\" is JSON nested deeper than 64 levels";
  struct Case {
    std::size_t depth;
    std::string line;
  };
  const Case cases[] = {
      {64, "start_capture ignored: missing member \"auth_token\""},
      {65, too_deep},
      {10000, too_deep},
      {100000, too_deep},
  };
  std::size_t answers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::size_t before = console_->count(c.line);
    // The record object is the first level.
    const std::string data = R"({"medical_id":)" + nested(c.depth - 1) +
                             R"(,"doctor_id":2,"patient_id":"P","clinic_id":4})";
    emit("start_capture", Json{{"data", data}});
    emit("check_py_connection", c.depth);
    wait_event("connection_result_py", ++answers);
    EXPECT_EQ(console_->count(c.line), before + 1);
  }
  EXPECT_EQ(f.record().medical_id->dump(), nested(63));
  EXPECT_FALSE(f.capture_running());
  f.killall();
}

TEST_F(FacelessTest, UnpluggedAfterAStartReportsTheDeviceBeforeTheAnswer) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  emit("start_capture", start_payload());
  wait_event("/ul_datastream", 1);
  device_->unplug();
  ASSERT_TRUE(console_->wait_for("Serial Thread Killed"));
  emit("check_py_connection", "state?");
  Json all = wait_event("connection_result_py");
  std::vector<std::string> tail;
  for (const auto& name : event_names(all))
    if (name != "/ul_datastream") tail.push_back(name);
  EXPECT_EQ(tail, (std::vector<std::string>{"new-user", "device_disconnected", "connection_result_py"}));
  auto answer = events_named(all, "connection_result_py").at(0)["args"][0];
  EXPECT_EQ(answer["device_status"], false);
  EXPECT_EQ(answer["server_status"], true);
  f.killall();
}

// ---- session handed over ----

TEST_F(FacelessTest, UserExistsAsksForConsentAndYesReplacesTheSocket) {
  Faceless f(ui_, settings());
  f.setDevSrNo("QX5");
  ASSERT_EQ(f.connect(), -1);
  ui_.clear();
  emit("user_already_exists", Json());
  ASSERT_TRUE(ui_.wait_for(cmd("ReplaceSessionConsent")));
  EXPECT_EQ(ui_.commands(), (std::vector<UiCommand>{status("Device is already in use from another computer!!"),
                                                    cmd("ReplaceSessionConsent")}));
  EXPECT_TRUE(console_->has_line("Received user exists error"));
  f.forceconnect();
  Json all = wait_event("replace_socket");
  EXPECT_EQ(events_named(all, "replace_socket").at(0)["args"], Json::array({"pyQX5"}));
}

TEST_F(FacelessTest, KillallBeforeAnyConnectionPostsNothingAndTheNextConnectAnnouncesAgain) {
  Faceless f(ui_, settings());
  f.killall();
  EXPECT_TRUE(ui_.commands().empty());
  EXPECT_FALSE(f.has_client());
  ASSERT_EQ(f.connect(), -1);
  EXPECT_TRUE(f.has_client());
  wait_event("new-user");
  // "No" to the consent question: everything stops, and Connect works again.
  f.killall();
  EXPECT_TRUE(ui_.wait_for(cmd("MarkServerDisconnected")));
  EXPECT_FALSE(f.flg_serverconnected);
  socket_->wait_disconnects(1);
  ASSERT_EQ(f.connect(), -1);
  EXPECT_EQ(events_named(wait_event("new-user", 2), "new-user").size(), 2u);
}

// ---- losing the connection ----

// "forcedisconnect" keeps the connection open; the next connect sequence,
// the Connect button's or a handler's, closes it and connects anew.
class ForcedDisconnect : public FacelessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForcedDisconnect, KeepsTheMessageAndTheConnectionUntilTheNextConnect) {
  const bool by_handler = GetParam();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  ui_.clear();
  emit("forcedisconnect", Json());
  ASSERT_TRUE(ui_.wait_for(status("Device is already in use from another computer!!")));
  EXPECT_EQ(ui_.commands(), (std::vector<UiCommand>{cmd("MarkServerDisconnected"),
                                                    status("Device is already in use from another computer!!")}));
  EXPECT_FALSE(f.flg_serverconnected);
  EXPECT_TRUE(console_->has_line("Received forced disconnect"));
  const std::string first = only_sid();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(socket_->clients().size(), 1u);  // still open, nothing reconnects
  EXPECT_TRUE(socket_->stats()["disconnects"].empty());
  if (by_handler) {
    emit("start_capture", start_payload());  // runs the connect sequence
    ASSERT_TRUE(console_->wait_for("Faceless: Device can't be discovered", 10s, 2));
  } else {
    ASSERT_EQ(f.connect(), -1);
  }
  EXPECT_EQ(socket_->wait_disconnects(1)["disconnects"].size(), 1u);
  const auto users = events_named(wait_event("new-user", 2), "new-user");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_NE(users[1]["sid"], first);
  auto clients = socket_->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["sid"], users[1]["sid"]);
  EXPECT_TRUE(f.flg_serverconnected);
}

INSTANTIATE_TEST_SUITE_P(ByButtonAndByHandler, ForcedDisconnect, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "AHandler" : "TheConnectButton"; });

TEST_F(FacelessTest, AfterAConnectErrorTheNextConnectionSaysClientDisconnectedFirst) {
  // Before any name was announced the event carries no argument.
  {
    Faceless f(ui_, settings());
    socket_->set_mode(Json{{"refuse", true}});
    ASSERT_EQ(f.connect(), -2);
    EXPECT_TRUE(f.callclientdisconnected);
    EXPECT_TRUE(console_->has_line("connection error function"));
    socket_->set_mode(Json{{"refuse", false}});
    ASSERT_EQ(f.connect(), -1);
    Json all = wait_event("new-user");
    ASSERT_EQ(event_names(all), (std::vector<std::string>{"client_disconnected", "new-user"}));
    EXPECT_EQ(all[0]["args"], Json::array());
    EXPECT_FALSE(f.callclientdisconnected);
    f.killall();
  }
  socket_->reset();
  // After a name was announced, that name goes with it.
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  wait_event("new-user");
  f.pressdisconnectbutton = true;
  f.disconnect();
  socket_->set_mode(Json{{"refuse", true}});
  ASSERT_EQ(f.connect(), -2);
  socket_->set_mode(Json{{"refuse", false}});
  ASSERT_EQ(f.connect(), -1);
  Json all = wait_event("new-user", 2);
  ASSERT_EQ(event_names(all), (std::vector<std::string>{"new-user", "client_disconnected", "new-user"}));
  EXPECT_EQ(all[1]["args"], Json::array({"pyQX0014567656729"}));
}

TEST_F(FacelessTest, ADropFromTheServerReconnects) {
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), -1);
  // The server must have taken the first announcement before it ends the
  // session: one that arrives after its 41 is dropped by the server.
  ASSERT_EQ(events_named(wait_event("new-user"), "new-user").size(), 1u);
  ui_.clear();
  socket_->disconnect_client();  // packet 41
  ASSERT_TRUE(console_->wait_for("Marked server connected as True"));
  EXPECT_TRUE(console_->has_line("Disconnected from the server"));
  EXPECT_TRUE(f.flg_serverconnected);
  EXPECT_EQ(events_named(wait_event("new-user", 2), "new-user").size(), 2u);
  EXPECT_TRUE(ui_.wait_for(cmd("MarkServerConnected")));
  EXPECT_EQ(ui_.commands().front(), cmd("MarkServerDisconnected"));

  // A lost transport reconnects too.
  socket_->cut_transport();
  EXPECT_TRUE(console_->wait_for("Marked server connected as True", 10s, 2));
  EXPECT_EQ(events_named(wait_event("new-user", 3), "new-user").size(), 3u);
}

TEST_F(FacelessTest, TheDisconnectButtonStaysDisconnected) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  ui_.clear();
  f.pressdisconnectbutton = true;
  f.disconnect();
  EXPECT_FALSE(f.flg_serverconnected);
  EXPECT_FALSE(f.pressdisconnectbutton);
  socket_->wait_disconnects(1);
  std::this_thread::sleep_for(1500ms);  // longer than the client's first back-off step
  EXPECT_TRUE(socket_->clients().empty());
  EXPECT_FALSE(console_->has_line("Marked server connected as True"));
  EXPECT_TRUE(ui_.wait_for(cmd("MarkServerDisconnected")));
  // Connect works again afterwards.
  EXPECT_EQ(f.connect(), 0);
}

// ---- two starts, and ending everything ----

TEST_F(FacelessTest, ASecondStartAbortsTheRunningCaptureFirst) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  emit("start_capture", start_payload("M-1", 1));
  wait_event("/ul_datastream", 2);
  emit("start_capture", start_payload("M-2", 2));
  ASSERT_TRUE(console_->wait_for("start_capture received while a capture is running: aborting the running capture first"));
  ASSERT_TRUE(console_->wait_for("Faceless Thread Launched", 10s, 2));
  EXPECT_EQ(console_->count("Faceless Thread Killed"), 1u);
  EXPECT_TRUE(backend_->requests().empty());  // the first capture was not uploaded
  EXPECT_EQ(f.record().medical_id, Json("M-2"));
  socket_->reset();
  wait_event("/ul_datastream", 2);
  emit("stop_capture", Json());
  Json all = wait_event("report_response");
  auto reports = events_named(all, "report_response");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["args"][0]["medical_id"], "M-2");
  auto uploads = backend_->requests("/guna/v1/functions_android/file_upload_new.php");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].dump().find("M-2"), std::string::npos);
  EXPECT_EQ(uploads[0].dump().find("M-1"), std::string::npos);
}

// A capture saved earlier goes out again as soon as the controller is made;
// a capture starting or a teardown cancels that retry at once, and the
// saved capture stays for a later one.
TEST_F(FacelessTest, ARetryInFlightGivesWayToACaptureAndToATeardown) {
  const std::string upload = "/guna/v1/functions_android/file_upload_new.php";
  struct Case {
    const char* name;
    bool by_start_capture;
  };
  std::size_t round = 0;
  for (const Case c : {Case{"start_capture", true}, Case{"killall", false}}) {
    SCOPED_TRACE(c.name);
    ++round;
    backend_->reset();
    RouteOptions slow;
    slow.delay = std::chrono::seconds(60);
    backend_->set_route(upload, 200, R"({"status":1})", slow);
    const outbox::Outbox outbox(dir_.path());
    capture::UploadRecord record;
    record.medical_id = "M-OLD";
    ASSERT_TRUE(outbox.save(R"({"vata_input": [1], "pitta_input": [2], "kapha_input": [3]})",
                            capture::upload_fields(record), "QX9")
                    .capture);

    plug_device();
    Faceless f(ui_, settings());
    ASSERT_TRUE(backend_->wait_for_request(upload, std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    if (c.by_start_capture) {
      ASSERT_EQ(f.connect(), 0);
      emit("start_capture", start_payload());
    } else {
      f.killall();
    }
    ASSERT_TRUE(console_->wait_for("Upload of saved capture M-OLD cancelled; it stays in the outbox", 10s, round));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(outbox.count(), 1u);
    EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
    EXPECT_TRUE(ui_.wait_for(UiCommand{"UpdateOutboxCount", {"1"}}));
    f.killall();
    std::filesystem::remove_all(outbox.dir());
    ui_.clear();
  }
}

TEST_F(FacelessTest, KillallDuringACaptureLeavesNoThreadAndNoResult) {
  plug_device();
  {
    Faceless f(ui_, settings());
    // The controller's own session thread counts from here.
    const std::size_t baseline = thread_count();
    ASSERT_GT(baseline, 0u) << "the process's threads cannot be listed";
    ASSERT_EQ(f.connect(), 0);
    emit("start_capture", start_payload());
    wait_event("/ul_datastream", 2);
    f.killall();
    EXPECT_FALSE(f.capture_running());
    EXPECT_FALSE(f.has_client());
    EXPECT_FALSE(f.flg_serverconnected);
    EXPECT_TRUE(f.listener.flg_stopnadicapture);
    EXPECT_EQ(thread_count(), baseline);
    EXPECT_TRUE(console_->has_line("Faceless Thread Killed"));
    EXPECT_TRUE(console_->has_line("Serial Thread Killed"));
    const auto posted = ui_.commands();
    EXPECT_NE(std::find(posted.begin(), posted.end(), cmd("MarkDeviceDisconnected")), posted.end());
    EXPECT_NE(std::find(posted.begin(), posted.end(), cmd("MarkServerDisconnected")), posted.end());
  }
  EXPECT_FALSE(std::filesystem::exists(result_file()));
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
}

// A capture whose normal end came first is kept, whatever follows at once.
// The close lands while the stop is handled and the worker is still in its
// loop (held in its first batch's progress line): only the upload is
// cancelled, before it leaves, and the next linker sends the capture after
// its login.
TEST_F(FacelessTest, ACaptureStoppedRightBeforeACloseIsKeptForTheNextLogin) {
  plug_device();
  const std::string upload = "/guna/v1/functions_android/file_upload_new.php";
  // Answered at once: an upload that went out would settle the capture.
  backend_->set_route(upload, 200, R"({"status":1})");
  {
    std::promise<void> closed;  // outlives the controller, whose last commands may still answer
    Faceless f(ui_, settings(), {}, "42");
    ASSERT_EQ(f.connect(), 0);
    auto held = ui_.hold_next("ShowCaptureProgress");
    emit("start_capture", start_payload("M-KEPT"));
    ASSERT_TRUE(held.wait());
    emit("stop_capture", "done");
    // The stop's flag is set right after this line; the session thread then
    // waits for the worker.
    ASSERT_TRUE(console_->wait_for("Datareader flag is set to True"));
    f.killall_async([&] { closed.set_value(); });  // closing, before the worker has seen the stop
    held.release();
    ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.capture_running());
  }
  EXPECT_TRUE(std::filesystem::exists(result_file()));
  const outbox::Outbox saved(dir_.path(), "42");
  ASSERT_EQ(saved.count(), 1u) << "the stopped capture waits in the outbox";
  EXPECT_TRUE(backend_->requests(upload).empty()) << "its upload was cancelled before it left";
  EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());

  // The next linker, after the same user's login, sends it.
  Faceless next(ui_, settings(), {}, "42");
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (saved.count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(saved.count(), 0u);
  const auto uploads = backend_->requests(upload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.back()["parts"][6]["content"], "M-KEPT");
}

TEST_F(FacelessTest, AStreamFailureEndsTheCaptureWithoutResult) {
  plug_device();
  Faceless f(ui_, settings());
  ASSERT_EQ(f.connect(), 0);
  emit("start_capture", start_payload());
  wait_event("/ul_datastream", 2);
  // The server ends the connection and refuses the handler's one attempt:
  // the next live batch cannot be sent.
  socket_->set_mode(Json{{"refuse", true}});
  socket_->disconnect_client();
  ASSERT_TRUE(console_->wait_for("error in sending data to the ul_datastream event"));
  ASSERT_TRUE(console_->wait_for("Faceless Thread Killed"));
  // The worker writes that line just before it clears its flags, and tells
  // no one when it is through: the flags are read once it has left.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (f.capture_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(f.capture_running());
  EXPECT_TRUE(console_->has_line("Serial Thread Killed"));
  EXPECT_TRUE(f.callclientdisconnected);
  EXPECT_FALSE(f.listener.isdeviceconnected);
  EXPECT_FALSE(f.flg_datareader);
  EXPECT_FALSE(f.nadicaptureaborted);
  EXPECT_FALSE(std::filesystem::exists(result_file()));
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_TRUE(ui_.wait_for(cmd("MarkDeviceDisconnected")));
  // The next accepted connection says the earlier one is gone.
  socket_->set_mode(Json{{"refuse", false}});
  socket_->reset();
  EXPECT_EQ(f.connect(), 0);
  Json all = wait_event("new-user");
  EXPECT_EQ(event_names(all), (std::vector<std::string>{"client_disconnected", "new-user"}));
}

TEST_F(FacelessTest, WithoutTheQualityLibraryTheCaptureStillUploads) {
  plug_device();
  Faceless f(ui_, settings([&](auto& env) { env["CORVANA_NGB_LIBRARY"] = dir_ / "missing.so"; }));
  ASSERT_EQ(f.connect(), 0);
  emit("start_capture", start_payload());
  wait_event("/ul_datastream", 3);
  emit("stop_capture", Json());
  Json all = wait_event("report_response");
  ASSERT_EQ(events_named(all, "report_response").size(), 1u);
  for (const auto& e : events_named(all, "/ul_datastream")) EXPECT_EQ(e["args"][0]["captureprogress"], 0);
  bool told = false;
  for (const auto& c : ui_.commands())
    if (c.name == "UpdateStatus" && c.args.at(0).rfind("Signal quality check unavailable: ", 0) == 0) told = true;
  EXPECT_TRUE(told);
  EXPECT_EQ(backend_->requests("/guna/v1/functions_android/file_upload_new.php").size(), 1u);
}

}  // namespace
}  // namespace corvana::test
