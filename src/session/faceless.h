#pragma once
// `Faceless`: the session controller. It owns the Socket.IO client, the
// serial listener, the data queue and the capture worker thread; it runs the
// connect sequence for the Connect button and for the server's events, ends
// captures and tears everything down. It never touches a widget: every
// change of the window is a UI command posted through the UiPoster.
//
// Field and operation names follow the window and the server protocol as
// they stand. The one exception is `register`, a reserved word in C++: the
// operation is `register_device`.
//
// Thread contract: one session thread, owned by the controller, runs every
// operation and every server-event handler body, one at a time, in the
// order they were posted to its mailbox; it alone touches the client
// pointer and the worker thread object, and it starts the serial reader and
// stops it, with one exception: a worker that cannot send a live batch stops
// the reader itself before it leaves (then posts after_stream_failure).
//  - The `*_async` operations post and return at once; their `done`
//    callback runs on the session thread. The main window uses only these.
//  - `connect`, `disconnect`, `forceconnect`, `setDevSrNo` and `killall`
//    post and wait for their command: for tests and other threads, never
//    for the main thread of a window, nor the session thread itself.
//  - Server-event handlers post their body and return. The client's own
//    lifecycle events ("connect", "disconnect", "connect_error") run on the
//    client's thread: they emit from there, from the shared snapshot below,
//    and leave the session state to the session thread.
//  - `killall` first trips the one stop token, then posts: the upload, the
//    client's connect and a connect sequence still queued give up at once.
//  - The outbox's uploader thread (outbox/outbox_uploader.h) sends saved
//    captures again: all of them once the controller is made (after a
//    login), then by its back-off; held from a capture's start until its
//    worker is through. Its final answers are posted to the session thread,
//    which emits "report_response" or keeps it until the socket connects;
//    its count is posted to the window as a UI command. The stop token's
//    trip cancels a retry in flight too; the destructor stops the uploader
//    before anything else.
//  - The client is destroyed only on the session thread, after its own
//    threads have stopped; the worker is joined only there too.
//  - The flags are atomics, written by the session thread, the worker's
//    stream-failure path and the lifecycle handlers, readable anywhere. The
//    text fields sit in a small snapshot behind one mutex that is never held
//    while waiting for anything.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "outbox/outbox.h"
#include "outbox/outbox_uploader.h"
#include "device/data_queue.h"
#include "device/device_commands.h"
#include "device/port_layer.h"
#include "device/serial_listener.h"
#include "net/https_client.h"
#include "net/socketio_client.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "session/session_mailbox.h"
#include "session/start_capture_payload.h"
#include "session/ui_command_queue.h"

namespace corvana::session {

// What a test may replace. The defaults are the real parts.
struct FacelessSeams {
  // Serial port layer for the listener; unset: the system's ports.
  PortLayer* ports = nullptr;
};

class Faceless {
 public:
  // The connect-sequence results.
  static constexpr int kConnected = 0;
  static constexpr int kDeviceNotFound = -1;
  static constexpr int kServerUnreachable = -2;
  // The operation failed in an unforeseen way (its console line names it).
  static constexpr int kUnexpectedError = -3;

  static constexpr std::chrono::seconds kAcceptWait{2};
  static constexpr std::chrono::milliseconds kBatchPause{100};
  static constexpr std::chrono::milliseconds kEmptyQueueWait{20};
  static constexpr const char* kDefaultSerno = "QX0014567656729";

  // Starts the session thread; connects nothing and makes no client yet.
  // `login_user_id`: the backend's id of the user who logged in; the outbox
  // keeps that user's captures apart (empty: captures of no user).
  Faceless(UiPoster& frontendui, const Settings& settings, FacelessSeams seams = {},
           std::string login_user_id = {});
  // Ends every thread quietly (no UI command): the window may be gone.
  ~Faceless();

  Faceless(const Faceless&) = delete;
  Faceless& operator=(const Faceless&) = delete;

  // ---- the window's operations: post and return at once ----
  // A body that throws still answers: its console line names the error, the
  // status says so, and `done` runs (Connect's with kUnexpectedError).
  // `setDevSrNo(devsrno)` then the connect sequence; `done` gets its result.
  void connect_async(std::string devsrno, std::function<void(int result)> done);
  // The Disconnect button: `pressdisconnectbutton`, then `disconnect`.
  void disconnect_button_async(std::function<void()> done);
  // The consent's "Yes": the server is asked to hand the device over.
  void forceconnect_async();
  // Trips the stop token, then posts the teardown.
  void killall_async(std::function<void()> done = {});

  // ---- the same operations, waiting for their command ----
  void setDevSrNo(const std::string& devsrno);
  int connect();
  void forceconnect();
  void disconnect();
  void killall();

  // `register(cmd1, cmd2)`; runs on the session thread.
  bool register_device(const DeviceCommand& probe, const DeviceCommand& start);

  // ---- fields shared between threads, in the order the constructor sets them ----
  DataQueue dataqueue;
  std::atomic<bool> flg_datareader{true};  // inverted: the worker loops while false
  std::atomic<bool> flg_serverconnected{false};
  std::atomic<bool> nadicapturetriggered{false};
  std::atomic<bool> nadicaptureaborted{false};
  std::atomic<bool> pressdisconnectbutton{false};
  std::atomic<bool> callclientdisconnected{false};
  SerialListener listener;
  const DeviceCommand cmd1;
  const DeviceCommand cmd2;
  std::atomic<UiPoster*> frontendui{nullptr};  // set by the "connect" handler
  const Os os;
  const std::string nadidatapath;
  std::atomic<bool> starteventreceived{false};
  std::atomic<bool> checkforabort{false};

  // ---- the snapshot, read as copies ----
  std::string serno() const;
  std::optional<std::string> currdevice() const;
  std::optional<std::string> newdevice() const;
  RecordIds record() const;
  bool has_client() const { return has_client_.load(); }
  // A capture worker is running (started and not yet through its teardown).
  bool capture_running() const { return worker_active_.load(); }
  // Server events refused because the session was too far behind.
  std::uint64_t server_events_dropped() const { return shed_events_.load(); }

 private:
  using Client = net::SocketIoClient;
  using Json = Client::Json;
  // The number of a client, counted from 1 as the session makes them.
  using Connection = std::uint64_t;

  // The session thread's loop and the ways onto it.
  void session_loop();
  void post_command(SessionMailbox::Command command);
  template <typename R>
  R call(std::function<R()> body);
  bool stopping() const;
  std::stop_token stop_token() const;
  void trip_stop();

  // ---- session thread only ----
  void make_client();
  void register_handlers(Client& client);
  // The client that raised an event is still the one held.
  bool is_current(Connection number) const { return client_ != nullptr && number == connection_; }
  std::string socket_user_name() const;
  void post(std::string_view name, UiPoster* to = nullptr);
  void post_status(std::string_view text);

  int connect_sequence();
  void forceconnect_now();
  // Steps 1 to 3 of `disconnect`: the capture threads, then the device test.
  void disconnect_steps();
  void disconnect_now();
  void killall_now();
  void quiet_shutdown() noexcept;

  // How a capture ends: Normal lets the worker write and upload the result,
  // Aborted keeps both from happening.
  enum class CaptureEnd { Normal, Aborted };
  // The one way the capture threads end: the worker first (with its end
  // stage for a normal end), then the reader, so the reader never stops
  // under a worker that still takes samples. The capture's flags are clear
  // afterwards, so nothing of this capture reaches the next one.
  void end_capture_threads(CaptureEnd how);
  void wake_worker();
  void start_capture_threads();
  // Captures are numbered as they start; a worker knows its own number.
  using CaptureNumber = std::uint64_t;
  // The worker of capture `number` could not send a live batch: it stopped
  // the reader and left. Does nothing once that capture has ended.
  void after_stream_failure(CaptureNumber number);
  // Runs `body`; when it throws, one console line names `what` and the
  // error, and the window's status says "An unexpected error occurred.".
  void answered(std::string_view what, const std::function<void()>& body) noexcept;

  // Server-event handler bodies, on the session thread.
  void on_start_capture(Connection self, const std::optional<Json>& payload);
  void on_stop_capture(Connection self, const std::optional<Json>& payload);
  void on_abort_capture(Connection self, const std::optional<Json>& payload);
  void On_user_exists(Connection self, const std::optional<Json>& arg);
  void OnForcedDisconnect(Connection self, const std::optional<Json>& arg);
  void CheckCurrentConnection(Connection self, const std::optional<Json>& arg);

  // Lifecycle handlers, on the client's thread.
  void on_connect(Client* self, Connection number);
  void on_disconnect(Client* self, net::DisconnectReason reason);
  void on_connect_error();

  // Saved captures: a retried upload's final answer (session thread), the
  // reports kept while the socket was down, and the outbox's count.
  void on_saved_capture_answer(const outbox::FinalAnswer& answer);
  void send_waiting_reports();
  void post_outbox_count(std::size_t waiting);

  // The capture worker (`run`), on worker_.
  void run(Client* client, std::stop_token stop, CaptureNumber number);
  bool emit_live(Client* client, const Json& payload, std::string& error);

  UiPoster& ui_;
  const Settings settings_;
  net::HttpsClient http_;

  // The snapshot: what the window, the tests and the lifecycle handlers read.
  mutable std::mutex snapshot_mutex_;
  std::string serno_ = kDefaultSerno;
  std::optional<std::string> currdevice_;
  std::optional<std::string> newdevice_;
  RecordIds record_;
  std::stop_source stop_;  // replaced once a teardown is through
  std::atomic<bool> has_client_{false};
  // The linker itself closed the connection (Disconnect button, `killall`):
  // the "disconnect" handler then makes no attempt to connect again.
  std::atomic<bool> stay_down_{false};
  std::atomic<bool> worker_active_{false};
  // The current client's number, for its lifecycle events on its own thread.
  std::atomic<std::uint64_t> current_connection_{0};

  // ---- owned by the session thread ----
  std::unique_ptr<Client> client_;
  Connection connection_ = 0;  // client_'s number
  std::thread worker_;
  CaptureNumber capture_number_ = 0;  // the latest capture's
  // The worker's pause after each batch; a stop wakes it.
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;

  // Final answers of retried uploads made while the socket was not connected.
  std::vector<outbox::FinalAnswer> waiting_reports_;

  SessionMailbox mailbox_;
  // Server events refused by a full mailbox; counted on the client's thread.
  std::atomic<std::uint64_t> shed_events_{0};
  // Those refused since the mailbox last took one; the client's thread only.
  std::uint64_t shed_run_ = 0;
  void count_shed_event(std::string_view event, SessionMailbox::Posted posted);

  outbox::Outbox outbox_;
  // Its thread posts to the mailbox; stopped first by the destructor.
  outbox::OutboxUploader uploader_;
  std::thread session_;  // last: started when everything above exists
};

}  // namespace corvana::session
