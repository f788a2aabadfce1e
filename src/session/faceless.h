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
// Thread contract:
//  - The constructor, `setDevSrNo`, `forceconnect` and the destructor run on
//    the owner's (main) thread. `connect`, `disconnect` and `killall` may be
//    called from the main thread; the client's handler thread calls them
//    through the event handlers; the worker calls `disconnect` after a
//    stream failure.
//  - One connect sequence runs at a time (the connect turn, connect_mutex_).
//  - Capture starts, stops and the teardown are serialised by
//    session_mutex_, so a handler in the middle of "start_capture" either
//    finishes starting before `killall` stops the capture threads, or starts
//    nothing. The client is disconnected and destroyed outside that mutex,
//    because both wait for the client's handler thread.
//  - The flags are atomics. The shared text fields (`serno`, `currdevice`,
//    `newdevice`, the record identifiers) and the client pointer `sio` sit
//    behind fields_mutex_, which is never held while waiting for anything.
//  - One capture worker runs at a time; whoever ends the capture joins it,
//    and so does the destructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/data_queue.h"
#include "device/device_commands.h"
#include "device/port_layer.h"
#include "device/serial_listener.h"
#include "net/https_client.h"
#include "net/socketio_client.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "session/ui_command_queue.h"

namespace corvana::session {

// What a test may replace. The defaults are the real parts.
struct FacelessSeams {
  // Serial port layer for the listener; unset: the system's ports.
  PortLayer* ports = nullptr;
};

// Record identifiers of one capture, kept as they were received (text or
// number); sent back as text by the upload and "report_response".
struct RecordIds {
  std::optional<nlohmann::ordered_json> medical_id;
  std::optional<nlohmann::ordered_json> doctor_id;
  std::optional<nlohmann::ordered_json> patient_id;
  std::optional<nlohmann::ordered_json> clinic_id;
  std::optional<nlohmann::ordered_json> auth_token;
};

class Faceless {
 public:
  // The connect-sequence results.
  static constexpr int kConnected = 0;
  static constexpr int kDeviceNotFound = -1;
  static constexpr int kServerUnreachable = -2;

  static constexpr std::chrono::seconds kAcceptWait{2};
  static constexpr std::chrono::milliseconds kBatchPause{100};
  static constexpr std::chrono::milliseconds kEmptyQueueWait{20};
  static constexpr const char* kDefaultSerno = "QX0014567656729";

  Faceless(UiPoster& frontendui, const Settings& settings, FacelessSeams seams = {});
  // Ends every thread quietly (no UI command): the window may be gone.
  ~Faceless();

  Faceless(const Faceless&) = delete;
  Faceless& operator=(const Faceless&) = delete;

  void setDevSrNo(const std::string& devsrno);
  // `register(cmd1, cmd2)`.
  bool register_device(const DeviceCommand& probe, const DeviceCommand& start);
  int connect();
  void forceconnect();
  void disconnect();
  void killall();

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

  // ---- guarded text fields, read as copies ----
  std::string serno() const;
  std::optional<std::string> currdevice() const;
  std::optional<std::string> newdevice() const;
  RecordIds record() const;
  bool has_client() const;
  // A capture worker is running (started and not yet through its teardown).
  bool capture_running() const { return worker_active_.load(); }

 private:
  using Client = net::SocketIoClient;
  using Json = Client::Json;

  std::shared_ptr<Client> make_client();
  void register_handlers(Client& client, std::uint64_t generation);
  std::shared_ptr<Client> sio() const;
  bool is_current(std::uint64_t generation) const;
  std::uint64_t generation() const;
  std::string socket_user_name() const;
  void post(std::string_view name, UiPoster* to = nullptr);
  void post_status(std::string_view text);

  int connect_locked(std::optional<std::uint64_t> generation);
  // The connect sequence as a handler runs it; see the connect turn.
  void connect_from_handler(std::uint64_t generation);

  // The connect turn: one connect sequence at a time. A handler must not
  // wait for it while the sequence holding it waits for the handler thread;
  // such a refusal is written to the console.
  enum class TurnWait { Always, UnlessHoldingWaitsForHandlers };
  bool take_connect_turn(TurnWait wait);
  void give_connect_turn();
  void set_waits_for_handlers(bool waits);

  class ConnectTurn {
   public:
    ConnectTurn(Faceless& f, TurnWait wait) : f_(f), held_(f.take_connect_turn(wait)) {}
    ~ConnectTurn() {
      if (held_) f_.give_connect_turn();
    }
    ConnectTurn(const ConnectTurn&) = delete;
    ConnectTurn& operator=(const ConnectTurn&) = delete;
    explicit operator bool() const { return held_; }

   private:
    Faceless& f_;
    bool held_;
  };
  void disconnect_steps(bool from_worker);
  void finish_linker_disconnect();
  // How a capture ends: Normal lets the worker write and upload the result,
  // Aborted keeps both from happening.
  enum class CaptureEnd { Normal, Aborted };
  // The one way the capture threads end: the worker first (with its end
  // stage for a normal end), then the reader, so the reader never stops
  // under a worker that still takes samples.
  void end_capture_threads(CaptureEnd how);
  void stop_listener_capture();
  void join_worker();
  void wake_worker();
  void quiet_shutdown() noexcept;

  // Event handlers; `self` is the client that raised the event.
  void on_connect(Client* self, std::uint64_t generation);
  void on_disconnect(Client* self, net::DisconnectReason reason, std::uint64_t generation);
  void on_start_capture(const std::optional<Json>& payload, std::uint64_t generation);
  void on_stop_capture(const std::optional<Json>& payload, std::uint64_t generation);
  void on_abort_capture(const std::optional<Json>& payload, std::uint64_t generation);
  void On_user_exists(std::uint64_t generation);
  void OnForcedDisconnect(std::uint64_t generation);
  void CheckCurrentConnection(Client* self, const std::optional<Json>& arg, std::uint64_t generation);
  void on_connect_error(std::uint64_t generation);

  // The capture worker (`run`), on worker_.
  void run();
  bool emit_live(const Json& payload, std::string& error);
  void end_stage();

  UiPoster& ui_;
  const Settings settings_;

  mutable std::mutex fields_mutex_;
  std::string serno_ = kDefaultSerno;
  std::optional<std::string> currdevice_;
  std::optional<std::string> newdevice_;
  RecordIds record_;
  std::shared_ptr<Client> sio_;
  // Handlers compare their client's generation with this one: a client
  // dropped by `killall` has an old generation and its handlers do nothing.
  std::uint64_t generation_ = 0;

  // The linker itself closed the connection (Disconnect button, `killall`):
  // the "disconnect" handler then makes no attempt to connect again.
  std::atomic<bool> ended_by_linker_{false};

  std::mutex connect_mutex_;
  std::condition_variable connect_cv_;
  bool connect_busy_ = false;        // a connect sequence holds the turn
  bool waits_for_handlers_ = false;  // ... and is inside a client call that waits for the handler thread
  std::mutex session_mutex_;
  std::mutex listener_mutex_;  // the listener's capture start and stop
  std::mutex worker_mutex_;    // the worker_ object: assigned and joined under it
  std::thread worker_;
  std::atomic<bool> worker_active_{false};

  // The worker's pause after each batch; a stop wakes it.
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;

  net::HttpsClient http_;
};

}  // namespace corvana::session
