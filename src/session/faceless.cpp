#include "session/faceless.h"

#include <utility>

#include "platform/console.h"
#include "session/session_texts.h"

namespace corvana::session {
namespace {

// Where the capture result file lives. On WIN the folder comes from
// LOCALAPPDATA; without it the file goes to the temporary folder, so a
// capture is never lost for want of a path.
std::string result_file_path(const Settings& s) {
  static constexpr const char* kFileName = "nadiData.txt";
  if (s.cache_dir) return join_path(s.os, *s.cache_dir, kFileName);
  console_line("LOCALAPPDATA is not set: the capture result goes to " + s.temp_dir);
  return join_path(s.os, s.temp_dir, kFileName);
}

}  // namespace

Faceless::Faceless(UiPoster& frontendui_arg, const Settings& settings, FacelessSeams seams)
    : listener(dataqueue, settings.os, settings.serial_patterns,
               seams.ports ? *seams.ports : system_port_layer()),
      cmd1(kProbeCommand),
      cmd2(kStartCommand),
      os(settings.os),
      nadidatapath(result_file_path(settings)),
      ui_(frontendui_arg),
      settings_(settings),
      http_(settings.ca_file) {
  std::lock_guard lock(fields_mutex_);
  sio_ = make_client();
  register_handlers(*sio_, generation_);
}

Faceless::~Faceless() { quiet_shutdown(); }

void Faceless::quiet_shutdown() noexcept {
  {
    std::lock_guard lock(fields_mutex_);
    ++generation_;
  }
  {
    std::lock_guard session(session_mutex_);
    end_capture_threads(CaptureEnd::Aborted);
  }
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(fields_mutex_);
    client = std::move(sio_);
  }
  ended_by_linker_ = true;
  if (client) client->disconnect();
  client.reset();
}

// ---- small helpers ----

std::shared_ptr<Faceless::Client> Faceless::make_client() {
  return std::make_shared<Client>(settings_.ca_file);
}

std::shared_ptr<Faceless::Client> Faceless::sio() const {
  std::lock_guard lock(fields_mutex_);
  return sio_;
}

bool Faceless::has_client() const { return sio() != nullptr; }

std::uint64_t Faceless::generation() const {
  std::lock_guard lock(fields_mutex_);
  return generation_;
}

bool Faceless::is_current(std::uint64_t generation) const { return generation == this->generation(); }

std::string Faceless::serno() const {
  std::lock_guard lock(fields_mutex_);
  return serno_;
}

std::optional<std::string> Faceless::currdevice() const {
  std::lock_guard lock(fields_mutex_);
  return currdevice_;
}

std::optional<std::string> Faceless::newdevice() const {
  std::lock_guard lock(fields_mutex_);
  return newdevice_;
}

RecordIds Faceless::record() const {
  std::lock_guard lock(fields_mutex_);
  return record_;
}

std::string Faceless::socket_user_name() const { return "py" + serno(); }

void Faceless::post(std::string_view name, UiPoster* to) {
  (to ? *to : ui_).post(UiCommand{std::string(name), {}});
}

void Faceless::post_status(std::string_view text) {
  ui_.post(UiCommand{std::string(ui::kUpdateStatus), {std::string(text)}});
}

// ---- operations ----

void Faceless::setDevSrNo(const std::string& devsrno) {
  std::lock_guard lock(fields_mutex_);
  serno_ = devsrno;
}

bool Faceless::register_device(const DeviceCommand& probe, const DeviceCommand& start) {
  // Only a false answer counts as not connected; no value is not false.
  if (listener.isConnected() != std::optional<bool>(false)) {
    console_line("Faceless: Device is present at COM" + listener.getComPort().value_or(""));
    return true;
  }
  const auto found = listener.Discover(probe, start);
  if (!found) {
    console_line("Faceless: Device can't be discovered");
    return false;
  }
  // Discovery's result as it is written: the port number on WIN, where
  // "COM0" is a port like any other; elsewhere only "found".
  console_line("Faceless: Device discovered on COM" + (os == Os::Win ? std::to_string(*found) : std::string("True")));
  return true;
}

// ---- the connect turn ----

bool Faceless::take_connect_turn(TurnWait wait) {
  {
    std::unique_lock lock(connect_mutex_);
    connect_cv_.wait(lock, [&] {
      return !connect_busy_ || (wait == TurnWait::UnlessHoldingWaitsForHandlers && waits_for_handlers_);
    });
    if (!connect_busy_) {
      connect_busy_ = true;
      return true;
    }
  }
  console_line("Connect sequence already running; not starting another");
  return false;
}

void Faceless::give_connect_turn() {
  {
    std::lock_guard lock(connect_mutex_);
    connect_busy_ = false;
    waits_for_handlers_ = false;
  }
  connect_cv_.notify_all();
}

void Faceless::set_waits_for_handlers(bool waits) {
  {
    std::lock_guard lock(connect_mutex_);
    waits_for_handlers_ = waits;
  }
  connect_cv_.notify_all();
}

int Faceless::connect() {
  ConnectTurn turn(*this, TurnWait::Always);
  return connect_locked(std::nullopt);
}

// A handler must not simply wait for the connect turn: the Connect button's
// sequence holds it while the client waits for the handler thread to run
// the "connect" handler, and that thread would be the one waiting. So the
// handler waits only while the other sequence is not inside such a call;
// otherwise that sequence does the work this one would (server, device,
// "device_disconnected"), and the handler goes on without it.
void Faceless::connect_from_handler(std::uint64_t gen) {
  ConnectTurn turn(*this, TurnWait::UnlessHoldingWaitsForHandlers);
  if (turn) connect_locked(gen);
}

int Faceless::connect_locked(std::optional<std::uint64_t> generation) {
  // A handler of a client that `killall` dropped must not bring the session
  // back: only the window's own Connect makes a new client.
  if (generation && !is_current(*generation)) return kServerUnreachable;

  if (!flg_serverconnected) {
    std::shared_ptr<Client> client;
    {
      std::lock_guard fields(fields_mutex_);
      if (!sio_) {
        sio_ = make_client();
        register_handlers(*sio_, generation_);
      }
      client = sio_;
    }
    if (!generation) set_waits_for_handlers(true);
    // A connection that "forcedisconnect" left open is closed and made anew,
    // so the server sees a fresh session. A handler closes it without the
    // client staying down, since it connects again at once.
    if (client->connected()) {
      ended_by_linker_ = true;
      if (generation)
        client->close_to_reconnect();
      else
        client->disconnect();
    }
    ended_by_linker_ = false;
    console_line("Connecting to websocket server at " + settings_.socket_url);
    const bool accepted = client->connect(settings_.socket_url, kAcceptWait);
    if (!generation) set_waits_for_handlers(false);
    if (!accepted) {
      flg_serverconnected = false;
      console_line("Websocket creation failed. Marked serverconnected as False");
      return kServerUnreachable;
    }
    flg_serverconnected = true;
  } else {
    const std::string name = socket_user_name();
    bool changed = false;
    {
      std::lock_guard fields(fields_mutex_);
      newdevice_ = name;
      changed = newdevice_ != currdevice_;
      if (changed) currdevice_ = name;
    }
    if (changed) {
      if (auto client = sio()) client->emit(std::string(ev::kNewUser), Json(name));
    }
  }

  console_line("Registering device");
  if (!register_device(cmd1, cmd2)) {
    if (starteventreceived.exchange(false)) {
      Json payload;
      payload["device_id"] = serno();
      if (auto client = sio()) client->emit(std::string(ev::kDeviceDisconnected), payload);
    }
    post(ui::kMarkDeviceDisconnected);
    post_status(text::kDeviceNotFound);
    return kDeviceNotFound;
  }
  post(ui::kMarkDeviceConnected);
  post(ui::kMakeDropDownDisabled);
  return kConnected;
}

void Faceless::forceconnect() {
  const std::string name = socket_user_name();
  {
    std::lock_guard lock(fields_mutex_);
    currdevice_ = name;
  }
  if (auto client = sio()) client->emit(std::string(ev::kReplaceSocket), Json(name));
}

void Faceless::wake_worker() {
  // Taking the mutex orders the flag before the waiter's predicate test.
  { std::lock_guard lock(pause_mutex_); }
  pause_cv_.notify_all();
}

void Faceless::end_capture_threads(CaptureEnd how) {
  if (how == CaptureEnd::Aborted) {
    nadicaptureaborted = true;
    nadicapturetriggered = false;
  }
  if (!flg_datareader.exchange(true) && how == CaptureEnd::Normal) console_line("Datareader flag is set to True");
  wake_worker();
  join_worker();
  stop_listener_capture();
}

void Faceless::join_worker() {
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Faceless::stop_listener_capture() {
  std::lock_guard lock(listener_mutex_);
  listener.stopNadiCapture();
}

void Faceless::disconnect() {
  {
    std::lock_guard session(session_mutex_);
    disconnect_steps(false);
  }
  finish_linker_disconnect();
}

// Steps 1 to 3 of `disconnect`: end the worker (with its end stage), then
// the reader, then test the device.
void Faceless::disconnect_steps(bool from_worker) {
  if (from_worker) {
    stop_listener_capture();
  } else {
    // Waits also for a worker that already set the flag itself (stream
    // failure) or is in its end stage: the reader is stopped after it.
    end_capture_threads(CaptureEnd::Normal);
  }
  if (listener.isConnected() == std::optional<bool>(false)) post(ui::kMarkDeviceDisconnected);
}

// Step 4 of `disconnect`, outside the session mutex because the client's
// disconnect waits for its handler thread.
void Faceless::finish_linker_disconnect() {
  if (!pressdisconnectbutton.exchange(false)) return;
  if (!flg_serverconnected) return;
  ended_by_linker_ = true;
  if (auto client = sio()) client->disconnect();
  flg_serverconnected = false;
}

void Faceless::killall() {
  // From here on the current client's handlers are stale: one that is
  // waiting for the session mutex finds that out and starts nothing.
  {
    std::lock_guard lock(fields_mutex_);
    ++generation_;
  }
  {
    std::lock_guard session(session_mutex_);
    end_capture_threads(capture_running() ? CaptureEnd::Aborted : CaptureEnd::Normal);
    if (listener.isConnected() == std::optional<bool>(false) && frontendui.load() != nullptr)
      post(ui::kMarkDeviceDisconnected);
  }
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(fields_mutex_);
    client = std::move(sio_);
  }
  if (!client) return;
  ended_by_linker_ = true;
  client->disconnect();
  // The dropped client runs no handler any more, so the "disconnect"
  // handler's two steps are done here.
  if (flg_serverconnected.exchange(false)) post(ui::kMarkServerDisconnected);
  client.reset();
}

}  // namespace corvana::session
