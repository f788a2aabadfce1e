// The real corvana-linker, offscreen, logged in and connected by its
// automation flags, against the Socket.IO server, the HTTPS backend and the
// simulated device: the connect results and a whole capture.

#include <signal.h>

#include "../gui/app_process.h"
#include "session_fixture.h"

namespace corvana::test {
namespace {

using gui::test::AppProcess;
using gui::test::linker_executable;
using namespace std::chrono_literals;

// Handed to the linker only through its environment. The capture test searches the linker's whole
// output for it, so it must stay a string that no ordinary line could contain.
constexpr const char* kPassword = "Pw-session-run";

// Runs the linker as a separate process, so a test sees only its output, its exit code, its files
// in `dir_` and what the peers recorded. The peers outlive each process: a test that starts
// several linkers has to reset whatever the next one must not find.
class LinkerRun : public SessionPeers {
 protected:
  // The base comes first, since it provides the `backend_` used here. The routes must stand before
  // any linker starts, because `--connect` makes it log in without waiting for the test. The
  // manifest names 1.1.0, the version the window title also shows, so it offers nothing newer.
  void SetUp() override {
    SessionPeers::SetUp();
    backend_->set_route("/updates/version_info.json", 200, R"({"version":"1.1.0"})");
    backend_->set_route("/guna/v1/functions_android/function_new.php", 200,
                        R"({"status":1,"user_id":42,"auth_token":"tok","fullname":"Dr Ann"})");
    backend_->set_route("/guna/v1/functions_android/function.php", 200,
                        R"({"pg_device_mapping":[{"device_id":"QX1"},{"device_id":"ZV2"}]})");
  }

  // The socket address is a parameter so that a test can name a server that isn't there. The cache
  // directory is the test's own, so linkers started one after another in a test share one outbox,
  // which the saved-capture tests rely on. Both spellings of the proxy exception are set because
  // programs differ in which one they read.
  std::vector<std::string> env(const std::string& socket_url) const {
    return {"QT_QPA_PLATFORM=offscreen",
            "CORVANA_BACKEND_URL=" + backend_->url(),
            "CORVANA_MANIFEST_URL=" + backend_->url() + "/updates/version_info.json",
            "CORVANA_CA_FILE=" + backend_->ca_file(),
            "CORVANA_PASSWORD=" + std::string(kPassword),
            "CORVANA_SOCKET_URL=" + socket_url,
            "CORVANA_SERIAL_PORTS=" + device_link(),
            "CORVANA_CACHE_DIR=" + dir_.path(),
            "CORVANA_UPLOAD_TIMEOUT=5",
            "no_proxy=127.0.0.1,localhost",
            "NO_PROXY=127.0.0.1,localhost"};
  }

  // The device must be one of those in the mapping that `SetUp` serves. It comes back in what the
  // tests expect: "pyQX1" in "new-user" and "QX1" in the reports.
  static std::vector<std::string> args() {
    return {"--unattended", "--user", "ann", "--device", "QX1", "--connect"};
  }
};

TEST_F(LinkerRun, ConnectResults) {
  struct Case {
    const char* name;
    bool device;
    bool server;
    std::vector<std::string> lines;
    bool discovered;  // the search's line follows, naming the device's port
  };
  // The last row has a device plugged in and still expects no discovery line: without the server,
  // the failed connection is the result, whatever the device could do.
  const Case cases[] = {
      {"result 0", true, true, {"Connected to theserver"}, true},
      {"result -1", false, true, {"Connected to theserver", "Faceless: Device can't be discovered"}, false},
      {"result -2", true, false, {"Websocket creation failed. Marked serverconnected as False"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device) plug_device();
    // Port 1 on the loopback address stands for a server that can't be reached, while the real one
    // keeps running for the other rows.
    AppProcess app(linker_executable(), args(), env(c.server ? socket_->url() : "http://127.0.0.1:1"));
    std::vector<std::string> lines = c.lines;
    // Added at run time because the line depends on the port of the device plugged in for this
    // row, which the table can't know.
    if (c.discovered) lines.push_back(discovered_line());
    // The newline makes the wait end on a finished line, so a longer line that merely begins with
    // the same words doesn't pass.
    for (const std::string& line : lines)
      EXPECT_TRUE(app.wait_for_output(line + "\n", 30s)) << line << "\n" << app.out() << app.err();
    EXPECT_NE(app.out().find("Pressed OnConnect\n"), std::string::npos);
    if (c.server) {
      // Index 0 is deliberate: registering has to be the first thing the linker sends, before any
      // other event.
      auto events = socket_->wait_events(1);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0]["event"], "new-user");
      EXPECT_EQ(events[0]["args"], Json::array({"pyQX1"}));
    } else {
      EXPECT_EQ(app.out().find("Registering device"), std::string::npos);
    }
    // The linker goes first, so that it can't react to the device or the server being put back.
    // Unplugging matters for the second row, which plugs nothing in and would otherwise find the
    // first row's device.
    app.kill_now();
    device_.reset();
    socket_->reset();
  }
}

TEST_F(LinkerRun, ACaptureStreamsUploadsAndReports) {
  plug_device();
  AppProcess app(linker_executable(), args(), env(socket_->url()));
  ASSERT_TRUE(app.wait_for_output(discovered_line() + "\n", 30s)) << app.out() << app.err();
  send_event("start_capture", start_payload());
  ASSERT_TRUE(app.wait_for_output("Serial Thread Launched\n", 15s)) << app.out();
  // Six events are the one "new-user" of the connection and five batches of data, hence the bound
  // of five below.
  auto events = socket_->wait_events(6);
  ASSERT_GE(events_named(events, "/ul_datastream").size(), 5u);
  send_event("stop_capture", "done");
  ASSERT_TRUE(app.wait_for_output("after report response\n", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_output("Serial Thread Killed\n", 10s)) << app.out();
  auto all = wait_event("report_response");
  auto reports = events_named(all, "report_response");
  ASSERT_EQ(reports.size(), 1u);
  // The device id comes from the command line and the medical id from the "start_capture" payload;
  // the report has to bring both together.
  EXPECT_EQ(reports[0]["args"][0]["device_id"], "QX1");
  EXPECT_EQ(reports[0]["args"][0]["medical_id"], "M-17");
  EXPECT_EQ(backend_->requests("/guna/v1/functions_android/file_upload_new.php").size(), 1u);
  EXPECT_EQ(app.out().find("secret-token"), std::string::npos);
  EXPECT_EQ(app.out().find(kPassword), std::string::npos);
  app.kill_now();
  // Under a sanitizer build the linker's own reports land on its stderr.
  EXPECT_EQ(app.err().find("ThreadSanitizer"), std::string::npos) << app.err();
  EXPECT_EQ(app.err().find("AddressSanitizer"), std::string::npos) << app.err();
}

TEST_F(LinkerRun, ASecondStartLeavesTheConnectedLinkerAlone) {
  plug_device();
  AppProcess first(linker_executable(), args(), env(socket_->url()));
  ASSERT_TRUE(first.wait_for_output(discovered_line() + "\n", 30s)) << first.out() << first.err();
  ASSERT_EQ(socket_->wait_clients(1).size(), 1u);

  auto environment = env(socket_->url());
  // The second linker notices the first through the runtime directory, so it's given the first's
  // instead of one of its own.
  environment.push_back("XDG_RUNTIME_DIR=" + first.runtime_dir());
  AppProcess second(linker_executable(), args(), environment);
  // Finding another linker running is a normal end, hence exit code 0.
  EXPECT_EQ(second.wait_exit(10s), 0) << second.out() << second.err();
  EXPECT_NE(second.out().find("already running"), std::string::npos) << second.out();
  EXPECT_TRUE(first.wait_for_output("Raised the window \"Corvana 1.1.0\"\n", 10s)) << first.out();

  // Counted after the second linker has exited, so nothing of its doing can still be on the way.
  // One connection, one registration and one login are all the first's: the second stopped before
  // logging in.
  EXPECT_EQ(socket_->stats()["connections"], 1);
  EXPECT_EQ(events_named(socket_->events(), "new-user").size(), 1u);
  EXPECT_EQ(backend_->requests("/guna/v1/functions_android/function_new.php").size(), 1u);
  // The first still serves the web page.
  send_event("check_py_connection", "id-7");
  const auto results = events_named(wait_event("connection_result_py"), "connection_result_py");
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(LinkerRun, TermClosesTheSessionIdleAndDuringACapture) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals; Windows' console control events reach only a program sharing the console";
#else
  for (const bool capturing : {false, true}) {
    SCOPED_TRACE(capturing ? "during a capture" : "idle");
    plug_device();
    AppProcess app(linker_executable(), args(), env(socket_->url()));
    ASSERT_TRUE(app.wait_for_output(discovered_line() + "\n", 30s)) << app.out() << app.err();
    if (capturing) {
      send_event("start_capture", start_payload());
      ASSERT_TRUE(app.wait_for_output("Serial Thread Launched\n", 15s)) << app.out();
      // Waiting for three batches makes sure the signal meets a capture that is really streaming,
      // not one still starting.
      ASSERT_GE(events_named(wait_event("/ul_datastream", 3), "/ul_datastream").size(), 3u);
    }
    app.signal(SIGTERM);
    // Code 0 means the linker ended through its own close; a process killed by the signal itself
    // would not exit normally.
    EXPECT_EQ(app.wait_exit(10s), 0) << app.out() << app.err();
    // Both lines are searched as one string, so the close must follow the signal's line with
    // nothing printed between them.
    EXPECT_NE(app.out().find("Received SIGTERM: closing the linker\nCalled onclose\n"), std::string::npos)
        << app.out();
    if (capturing) {
      for (const char* line : {"Faceless Thread Killed\n", "Serial Thread Killed\n"})
        EXPECT_NE(app.out().find(line), std::string::npos) << line << app.out();
    }
    EXPECT_FALSE(socket_->wait_disconnects(1)["disconnects"].empty());
    EXPECT_TRUE(backend_->requests("/guna/v1/functions_android/file_upload_new.php").empty())
        << "an aborted capture is never uploaded";
    EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
    EXPECT_EQ(app.err().find("ThreadSanitizer"), std::string::npos) << app.err();
    // The backend's requests need no clearing between the passes, since each pass requires that
    // there was no upload at all.
    device_.reset();
    socket_->reset();
  }
#endif
}

TEST_F(LinkerRun, ACaptureOfALinkerKilledDuringItsUploadGoesOutWithTheNextLinker) {
  const std::string upload = "/guna/v1/functions_android/file_upload_new.php";
  RouteOptions never_answers;
  // Longer than any wait in this test, so the upload is still unanswered when the linker is
  // killed. The backend records a request on arrival, which is why `wait_for_request` returns long
  // before the answer is due.
  never_answers.delay = 120s;
  backend_->set_route(upload, 200, R"({"status":1})", never_answers);
  plug_device();
  {
    AppProcess app(linker_executable(), args(), env(socket_->url()));
    ASSERT_TRUE(app.wait_for_output(discovered_line() + "\n", 30s)) << app.out() << app.err();
    send_event("start_capture", start_payload());
    ASSERT_TRUE(app.wait_for_output("Serial Thread Launched\n", 15s)) << app.out();
    // Four events: one "new-user" and three batches.
    ASSERT_GE(events_named(socket_->wait_events(4), "/ul_datastream").size(), 3u);
    send_event("stop_capture", "done");
    ASSERT_TRUE(backend_->wait_for_request(upload, 20s)) << app.out();
    app.kill_now();  // SIGKILL in the middle of its upload
  }
  const auto first = backend_->requests(upload);
  ASSERT_EQ(first.size(), 1u);
  std::size_t saved = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/outbox"))
    saved += e.path().extension() == ".form";
  // SIGKILL leaves no chance to save anything, so the form must have been on disk before the kill.
  EXPECT_EQ(saved, 1u);

  // The next linker sends it after its login, and reports it once connected.
  backend_->set_route(upload, 200, R"({"status":1})");
  socket_->reset();
  AppProcess next(linker_executable(), args(), env(socket_->url()));
  ASSERT_TRUE(next.wait_for_output("Saved capture M-17 uploaded\n", 30s)) << next.out() << next.err();
  const auto all = backend_->requests(upload);
  // The requests weren't cleared, so the interrupted attempt counts too: one from the killed
  // linker and one from this one.
  ASSERT_EQ(all.size(), 2u);
  // Equal hash and size show that the saved bytes went out again unchanged.
  EXPECT_EQ(all[1]["parts"].back()["sha256"], first[0]["parts"].back()["sha256"]);
  EXPECT_EQ(all[1]["parts"].back()["size"], first[0]["parts"].back()["size"]);
  EXPECT_EQ(all[1]["parts"][6]["name"], "medical_id");
  EXPECT_EQ(all[1]["parts"][6]["content"], "M-17");
  const auto reports = events_named(wait_event("report_response", 1, 30s), "report_response");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["args"][0]["medical_id"], "M-17");
  EXPECT_EQ(reports[0]["args"][0]["device_id"], "QX1");
  // The backend's answer is passed on as text, exactly as it was received, not as parsed JSON.
  EXPECT_EQ(reports[0]["args"][0]["data"], R"({"status":1})");
  saved = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/outbox"))
    saved += e.path().extension() == ".form";
  // A form left behind would be sent again by a later linker.
  EXPECT_EQ(saved, 0u);
  EXPECT_EQ(next.out().find("secret-token"), std::string::npos);
}

// Saved captures stay with the doctor who made them, from the login through
// the controller to the outbox: a capture saved under Ann's login carries
// her backend user id, and while Bob is logged in on the same computer it
// is neither sent, counted nor reported; Ann's next login sends it.
TEST_F(LinkerRun, ASavedCaptureWaitsForItsOwnDoctorsLogin) {
#ifdef _WIN32
  GTEST_SKIP() << "the waiting count is read from the close a POSIX signal asks for";
#else
  const std::string login = "/guna/v1/functions_android/function_new.php";
  const std::string upload = "/guna/v1/functions_android/file_upload_new.php";
  // Only the user id differs between the two logins; the command line still says "ann", so it's
  // the backend's answer that makes a linker Bob's.
  const auto log_in_as = [&](int user_id) {
    backend_->set_route(login, 200,
                        Json{{"status", 1}, {"user_id", user_id}, {"auth_token", "tok"}, {"fullname", "Dr"}}.dump());
  };
  const auto saved_stems = [&] {
    std::vector<std::string> stems;
    // Iterating over a directory that doesn't exist throws, so a missing outbox counts as empty.
    // The order of the entries is unspecified, which is harmless for the comparison below with its
    // single stem.
    if (std::filesystem::exists(dir_ / "outbox"))
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "outbox"))
        if (e.path().extension() == ".form") stems.push_back(e.path().stem().string());
    return stems;
  };
  plug_device();

  // Ann (user 42) makes a capture; her linker is killed while its upload
  // waits for the backend.
  log_in_as(42);
  RouteOptions never_answers;
  never_answers.delay = 120s;
  backend_->set_route(upload, 200, R"({"status":1})", never_answers);
  {
    AppProcess ann(linker_executable(), args(), env(socket_->url()));
    ASSERT_TRUE(ann.wait_for_output(discovered_line() + "\n", 30s)) << ann.out() << ann.err();
    send_event("start_capture", start_payload("M-ANN"));
    ASSERT_TRUE(ann.wait_for_output("Serial Thread Launched\n", 15s)) << ann.out();
    ASSERT_GE(events_named(wait_event("/ul_datastream", 3), "/ul_datastream").size(), 3u);
    send_event("stop_capture", "done");
    ASSERT_TRUE(backend_->wait_for_request(upload, 20s)) << ann.out();
    ann.kill_now();
  }
  std::vector<std::string> stems = saved_stems();
  ASSERT_EQ(stems.size(), 1u);
  // The end of the name holds device, medical id and user: QX1, M-ANN and 42 give
  // "_QX1_M-ANN_u42". What stands before that isn't checked.
  EXPECT_TRUE(stems[0].ends_with("_QX1_M-ANN_u42")) << stems[0];

  // Bob (user 77) logs in and connects on the same computer; the backend
  // would take anything at once.
  log_in_as(77);
  backend_->set_route(upload, 200, R"({"status":1})");
  // Forgets Ann's interrupted attempt, so that any upload request found from here on is a new one.
  backend_->clear_requests();
  socket_->reset();
  {
    AppProcess bob(linker_executable(), args(), env(socket_->url()));
    ASSERT_TRUE(bob.wait_for_output("Userid 77\n", 30s)) << bob.out() << bob.err();
    ASSERT_TRUE(bob.wait_for_output(discovered_line() + "\n", 30s)) << bob.out() << bob.err();
    send_event("check_py_connection", "bob");
    EXPECT_EQ(events_named(wait_event("connection_result_py"), "connection_result_py").size(), 1u);
    // A signal instead of `kill_now`, because the close is where a waiting count would be printed;
    // only then does its absence below mean something.
    bob.signal(SIGTERM);
    EXPECT_EQ(bob.wait_exit(10s), 0) << bob.out() << bob.err();
    EXPECT_TRUE(backend_->requests(upload).empty()) << bob.out();
    EXPECT_EQ(bob.out().find("to upload"), std::string::npos) << "counted for Bob:\n" << bob.out();
    EXPECT_EQ(bob.out().find("M-ANN"), std::string::npos) << bob.out();
    EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
  }
  // The same stem as before: Bob's session has neither removed the capture nor renamed it to his
  // own id.
  EXPECT_EQ(saved_stems(), stems);

  // Ann's next login sends it, and her connection gets its report.
  log_in_as(42);
  socket_->reset();
  AppProcess ann(linker_executable(), args(), env(socket_->url()));
  ASSERT_TRUE(ann.wait_for_output("Saved capture M-ANN uploaded\n", 30s)) << ann.out() << ann.err();
  const auto uploads = backend_->requests(upload);
  // One, not two as in the test before: the requests were cleared before Bob's login, and he added
  // none.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["parts"][6]["content"], "M-ANN");
  const auto reports = events_named(wait_event("report_response", 1, 30s), "report_response");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["args"][0]["medical_id"], "M-ANN");
  EXPECT_TRUE(saved_stems().empty());
#endif
}

}  // namespace
}  // namespace corvana::test
