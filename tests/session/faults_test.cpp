// Faults the session controller once had where its threads meet, each
// played on the real peers: the Node Socket.IO server, the local HTTPS
// backend and the simulated device.

#include <cstdio>
#include <cstdlib>
#include <future>

#include "session/faceless.h"
#include "session_fixture.h"

namespace corvana::test {
namespace {

using session::Faceless;

constexpr const char* kUploadPath = "/guna/v1/functions_android/file_upload_new.php";

class FaultTable;
struct FaultCase {
  const char* name;
  void (FaultTable::*play)();
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Each case is one fault: what once went wrong, now the sound behaviour.
class FaultTable : public SessionPeers, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // A capture streaming from the simulated device over a connected session.
  void start_streaming(Faceless& f) {
    if (!device_) plug_device();
    ASSERT_EQ(f.connect(), 0);
    const std::size_t streamed = events_named(socket_->events(), "/ul_datastream").size();
    send_event("start_capture", start_payload());
    wait_event("/ul_datastream", streamed + 2);
    ASSERT_TRUE(f.capture_running());
  }

  // The Disconnect button's call, without waiting, so the test can act
  // while the controller waits for the upload.
  static std::future<void> press_disconnect(Faceless& f) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    f.disconnect_button_async([done] { done->set_value(); });
    return future;
  }

  static std::chrono::milliseconds timed(const std::function<void()>& action) {
    const auto started = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  void slow_upload(std::chrono::milliseconds delay) {
    RouteOptions slow;
    slow.delay = delay;
    backend_->set_route(kUploadPath, 200, R"({"status":"ok"})", slow);
  }

  // Closes as the window does and waits for the teardown's answer. A
  // session thread that never gets to it is wedged for good (the
  // controller's destructor would wait for it too), so the run ends here
  // and says so, instead of hanging until the test's time-out. The peers
  // end with the process (their standard input closes), the simulated
  // device is stopped first.
  void close_within_5s(Faceless& f) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    f.killall_async([closed] { closed->set_value(); });
    if (done.wait_for(5s) == std::future_status::ready) return;
    ADD_FAILURE() << "the close was not through within 5 s: the session thread is wedged";
    std::fprintf(stderr, "---- console ----\n%s----\n", console_->text().c_str());
    std::fflush(nullptr);
    device_.reset();
    std::abort();
  }

 public:
  // Closing while the "disconnect" handler's one reconnect attempt waits
  // for the server: the client once lost its last owner on its own thread
  // and ended the program. Now the teardown cancels the attempt and ends
  // within 2 s, and nothing comes back afterwards.
  void killall_during_a_reconnect() {
    Faceless f(ui_, settings());
    ASSERT_EQ(f.connect(), -1);
    wait_event("new-user");
    socket_->set_mode(Json{{"accept_delay_ms", 1800}});
    socket_->cut_transport();
    ASSERT_TRUE(console_->wait_for("Disconnected from the server"));
    std::this_thread::sleep_for(200ms);  // the attempt is waiting for the server now
    EXPECT_LT(timed([&] { f.killall(); }), 2000ms);
    EXPECT_FALSE(f.has_client());
    EXPECT_FALSE(f.flg_serverconnected);
    std::this_thread::sleep_for(2500ms);  // past the delayed acceptance and a back-off step
    EXPECT_TRUE(socket_->clients().empty());
  }

  // Closing while the Connect button's sequence waits for a server that
  // holds its acceptance once waited out that acceptance. Now the teardown
  // stops the wait: `killall` is through within a second, the button
  // reports the server unreachable, and the late acceptance connects
  // nothing.
  void killall_during_a_connect() {
    Faceless f(ui_, settings());
    socket_->set_mode(Json{{"accept_delay_ms", 5000}});
    std::promise<int> button;
    f.connect_async(f.serno(), [&](int result) { button.set_value(result); });
    ASSERT_TRUE(console_->wait_for("Connecting to websocket server at " + socket_->url()));
    std::this_thread::sleep_for(200ms);  // the client waits for the server now
    EXPECT_LT(timed([&] { f.killall(); }), 1000ms);
    auto result = button.get_future();
    ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(result.get(), -2);
    EXPECT_FALSE(f.has_client());
    EXPECT_FALSE(f.flg_serverconnected);
    std::this_thread::sleep_for(5500ms);  // past the held acceptance
    EXPECT_TRUE(socket_->clients().empty());
  }

  // A "start_capture" meeting the Connect button's sequence once skipped
  // its own, started the reader without a port, and a connection test
  // then rediscovered the device, silently stopping that reader: the
  // capture went up truncated. Now the start runs its own sequence after
  // the button's, a connection test answers from the reader, and the
  // capture streams on until it is stopped.
  void start_capture_during_the_connect_button() {
    Faceless f(ui_, settings());
    ASSERT_EQ(f.connect(), -1);  // server up, no device yet
    wait_event("new-user");
    const std::size_t searches = console_->count("Discovering Device");
    plug_device();
    std::promise<int> button;
    f.connect_async(f.serno(), [&](int result) { button.set_value(result); });
    send_event("start_capture", start_payload());
    EXPECT_EQ(button.get_future().get(), 0);
    wait_event("/ul_datastream", 3);
    send_event("check_py_connection", "during");
    Json all = wait_event("connection_result_py");
    EXPECT_EQ(events_named(all, "connection_result_py").at(0)["args"][0]["device_status"], true);
    const std::size_t before = events_named(all, "/ul_datastream").size();
    wait_event("/ul_datastream", before + 5);
    EXPECT_EQ(console_->count("Discovering Device"), searches + 1);  // the button's only
    EXPECT_EQ(console_->count("Serial Thread Launched"), 1u);
    EXPECT_FALSE(console_->has_line("Serial Thread Killed"));
    send_event("stop_capture", Json());
    wait_event("report_response");
    EXPECT_EQ(backend_->requests(kUploadPath).size(), 1u);
  }

  // An "abort_capture" with no capture running once left the abort flag
  // set, and the next capture ended by the Disconnect button was neither
  // written nor uploaded. The same after `killall` once a capture ended.
  void a_stale_abort_never_costs_the_next_capture() {
    Faceless f(ui_, settings());
    plug_device();
    ASSERT_EQ(f.connect(), 0);
    send_event("abort_capture", Json{{"data", {{"abort_flag", 1}}}});
    ASSERT_TRUE(console_->wait_for("Received Abort Nadi Capture Event:{\"data\":{\"abort_flag\":1}}"));
    ASSERT_NO_FATAL_FAILURE(start_streaming(f));
    f.pressdisconnectbutton = true;
    f.disconnect();
    EXPECT_EQ(backend_->requests(kUploadPath).size(), 1u);
    EXPECT_EQ(events_named(wait_event("report_response"), "report_response").size(), 1u);

    f.killall();  // "No" to the consent question, after the capture ended
    ASSERT_NO_FATAL_FAILURE(start_streaming(f));
    f.pressdisconnectbutton = true;
    f.disconnect();
    EXPECT_EQ(backend_->requests(kUploadPath).size(), 2u);
  }

  // Closing the window while a capture's upload waits for the backend
  // once let the upload go through after the close. Now the teardown
  // cancels it: nothing is reported, and `killall` is done within 2 s.
  void killall_cancels_a_waiting_upload() {
    slow_upload(4s);
    Faceless f(ui_, settings());
    ASSERT_NO_FATAL_FAILURE(start_streaming(f));
    send_event("stop_capture", Json());
    ASSERT_TRUE(console_->wait_for("Opening nadiData.txt"));
    std::this_thread::sleep_for(300ms);  // the request is at the backend now
    EXPECT_LT(timed([&] { f.killall(); }), 2000ms);
    EXPECT_FALSE(f.capture_running());
    std::this_thread::sleep_for(4500ms);  // past the backend's answer
    EXPECT_TRUE(events_named(socket_->events(), "report_response").empty());
  }

  // The Disconnect button once closed the connection only if it was still
  // up after the upload; a link that dropped meanwhile came back by
  // itself. Now the session stays down whatever happened in between.
  void disconnect_stays_down_after_a_drop_during_the_upload() {
    slow_upload(2s);
    Faceless f(ui_, settings());
    ASSERT_NO_FATAL_FAILURE(start_streaming(f));
    auto pressed = press_disconnect(f);
    ASSERT_TRUE(console_->wait_for("Opening nadiData.txt"));
    // The drop, with the handler's one attempt refused ...
    socket_->set_mode(Json{{"refuse", true}});
    socket_->cut_transport();
    ASSERT_TRUE(console_->wait_for("Websocket creation failed. Marked serverconnected as False"));
    // ... and the server back before the button's wait is over.
    socket_->set_mode(Json{{"refuse", false}});
    ASSERT_EQ(pressed.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(3s);  // several back-off steps
    EXPECT_TRUE(socket_->clients().empty());
    EXPECT_FALSE(f.flg_serverconnected);
  }

  // A stream failure meeting the next "start_capture": the worker that could
  // not send its batch posted its end to the session thread, behind a start
  // that was waiting there. The start began a new capture, and the post then
  // joined whatever worker was current, the new running one: the session
  // thread waited for ever, and no event, button or close was handled
  // again. Now the post names its own capture and leaves a later one alone.
  void a_stream_failure_behind_the_next_start() {
    Faceless f(ui_, settings());
    ASSERT_NO_FATAL_FAILURE(start_streaming(f));
    const std::string first = socket_->wait_clients(1).at(0)["sid"].get<std::string>();
    // The session thread is held inside a command (the consent question's
    // UI command), as any long command holds it ...
    auto held = ui_.hold_next("ReplaceSessionConsent");
    send_event("user_already_exists", Json());
    ASSERT_TRUE(held.wait());
    // ... while the web page starts the next capture (queued behind it by
    // the time the running capture has sent another batch), and then the
    // server ends the connection and holds the handler's reconnect: the
    // running capture's next batch cannot be sent.
    const std::size_t streamed = events_named(socket_->events(), "/ul_datastream").size();
    send_event("start_capture", start_payload("M-NEXT"));
    wait_event("/ul_datastream", streamed + 1);
    socket_->set_mode(Json{{"accept_delay_ms", 500}});
    ASSERT_EQ(socket_->disconnect_client(first), 1);
    ASSERT_TRUE(console_->wait_for("error in sending data to the ul_datastream event"));
    // Posted after the worker's post to the session thread.
    ASSERT_TRUE(ui_.wait_for(UiCommand{"ShowCaptureAborted", {"M-17"}}));
    socket_->set_mode(Json{{"accept_delay_ms", 0}});
    held.release();

    // The start runs, then the failure's post: the session keeps answering
    // on the connection made again, and the new capture streams there.
    const auto clients = socket_->wait_clients(1, 10s);
    EXPECT_EQ(clients.size(), 1u);
    send_event("check_py_connection", "after");
    const auto answers = events_named(wait_event("connection_result_py"), "connection_result_py");
    EXPECT_EQ(answers.size(), 1u) << "the session no longer answers";
    if (!answers.empty()) {
      EXPECT_EQ(answers[0]["args"][0]["id"], "after");
    }
    const std::size_t before = events_named(socket_->events(), "/ul_datastream").size();
    const auto streams = events_named(wait_event("/ul_datastream", before + 3), "/ul_datastream");
    EXPECT_GE(streams.size(), before + 3);
    if (!streams.empty()) {
      EXPECT_NE(streams.back()["sid"], first);
    }
    EXPECT_EQ(console_->count("Faceless Thread Launched"), 2u);
    EXPECT_EQ(f.record().medical_id, Json("M-NEXT"));
    EXPECT_TRUE(f.capture_running());

    close_within_5s(f);
    EXPECT_FALSE(f.capture_running());
    EXPECT_FALSE(f.has_client());
    EXPECT_TRUE(backend_->requests(kUploadPath).empty()) << "neither capture ended normally";
  }

  // An earlier connection's "forcedisconnect", handled once the next
  // connection is up, must leave that one alone. The controller once
  // compared the client's address, which a client made later may share: the
  // fresh session was then marked taken over. Clients are numbered now, and
  // the earlier one's event does nothing.
  void an_earlier_connections_forcedisconnect_leaves_the_next_alone() {
    std::promise<int> button;  // outlives the controller, whose last commands may still answer
    Faceless f(ui_, settings());
    ASSERT_EQ(f.connect(), -1);
    const std::string first = socket_->wait_clients(1).at(0)["sid"].get<std::string>();
    // "No" to the consent question: the teardown is held in its device
    // line, while the connection it closes is still up ...
    auto held = ui_.hold_next("MarkDeviceDisconnected");
    f.killall_async();
    ASSERT_TRUE(held.wait());
    // ... Connect is pressed, and the server sends that connection its
    // "forcedisconnect", then ends it. The end is handled after the event,
    // so its line says the event is queued, behind the Connect press.
    f.connect_async(f.serno(), [&](int result) { button.set_value(result); });
    ASSERT_EQ(socket_->emit("forcedisconnect", Json(), first), 1);
    ASSERT_EQ(socket_->disconnect_client(first), 1);
    ASSERT_TRUE(console_->wait_for("Disconnected from the server"));
    held.release();

    auto pressed = button.get_future();
    ASSERT_EQ(pressed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pressed.get(), -1);
    const auto clients = socket_->wait_clients(1);
    ASSERT_EQ(clients.size(), 1u);
    const std::string second = clients.at(0)["sid"].get<std::string>();
    EXPECT_NE(second, first);
    // Handled in order: the forcedisconnect has run before this answer,
    // which comes on the Connect press's connection, still up. (Marked
    // down, the session would have made yet another one to answer.)
    send_event("check_py_connection", "after");
    const auto answers = events_named(wait_event("connection_result_py"), "connection_result_py");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["sid"], second);
    EXPECT_EQ(answers[0]["args"][0]["server_status"], true);
    EXPECT_EQ(socket_->stats()["disconnects"].size(), 1u) << "only the earlier connection ended";
    EXPECT_FALSE(console_->has_line("Received forced disconnect"));
    const auto posted = ui_.commands();
    EXPECT_EQ(std::find(posted.begin(), posted.end(), status("Device is already in use from another computer!!")),
              posted.end());
  }
};

TEST_P(FaultTable, Holds) { (this->*GetParam().play)(); }

const FaultCase kFaults[] = {
    {"KillallDuringAReconnect", &FaultTable::killall_during_a_reconnect},
    {"KillallDuringAConnect", &FaultTable::killall_during_a_connect},
    {"StartCaptureDuringTheConnectButton", &FaultTable::start_capture_during_the_connect_button},
    {"AStaleAbortNeverCostsTheNextCapture", &FaultTable::a_stale_abort_never_costs_the_next_capture},
    {"KillallCancelsAWaitingUpload", &FaultTable::killall_cancels_a_waiting_upload},
    {"DisconnectStaysDownAfterADropDuringTheUpload", &FaultTable::disconnect_stays_down_after_a_drop_during_the_upload},
    {"AStreamFailureBehindTheNextStart", &FaultTable::a_stream_failure_behind_the_next_start},
    {"AnEarlierConnectionsForcedisconnectLeavesTheNextAlone",
     &FaultTable::an_earlier_connections_forcedisconnect_leaves_the_next_alone},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvana::test
