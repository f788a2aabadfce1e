#include "session/faceless.h"

#include <cstddef>
#include <future>
#include <utility>

#include "capture/upload_form.h"
#include "platform/console.h"
#include "platform/thread_name.h"
#include "session/session_texts.h"

namespace corvana::session {
namespace {

// Where the capture result file lives: the cache folder (on WIN the one
// LOCALAPPDATA names). Without a usable one the file goes to the temporary
// folder, so a capture is never lost for want of a path.
std::string result_file_path(const Settings& s) {
  static constexpr const char* kFileName = "nadiData.txt";
  if (s.cache_dir) return join_path(s.os, *s.cache_dir, kFileName);
  console_line(std::string(s.os == Os::Win ? "LOCALAPPDATA is not set" : "No cache folder can be used") +
               ": the capture result goes to " + s.temp_dir);
  return join_path(s.os, s.temp_dir, kFileName);
}

}  // namespace

Faceless::Faceless(UiPoster& frontendui_arg, const Settings& settings, FacelessSeams seams,
                   std::string login_user_id)
    : listener(dataqueue, settings.os, settings.serial_patterns,
               seams.ports ? *seams.ports : system_port_layer()),
      cmd1(kProbeCommand),
      cmd2(kStartCommand),
      os(settings.os),
      nadidatapath(result_file_path(settings)),
      ui_(frontendui_arg),
      settings_(settings),
      http_(settings.ca_file),
      outbox_(settings.cache_dir.value_or(settings.temp_dir), std::move(login_user_id)),
      uploader_(outbox_, http_,
                outbox::OutboxUploader::Config{
                    {settings.backend_url, settings.upload_timeout},
                    std::chrono::duration_cast<std::chrono::milliseconds>(settings.outbox_retry)},
                [this](const outbox::FinalAnswer& answer) {
                  post_command([this, answer] { on_saved_capture_answer(answer); });
                },
                [this](std::size_t waiting) { post_outbox_count(waiting); }),
      session_([this] { session_loop(); }) {
  // The controller is made once the user has logged in: captures left by a
  // crash or a power cut go out now.
  if (const std::size_t waiting = uploader_.waiting(); waiting > 0) post_outbox_count(waiting);
  uploader_.send_now();
}

Faceless::~Faceless() {
  // No retry outlives the controller, and none posts to the window (which
  // may be gone) or to the mailbox from here on.
  uploader_.stop();
  trip_stop();
  post_command([this] { quiet_shutdown(); });
  mailbox_.close();
  if (session_.joinable()) session_.join();
}

// ---- the session thread ----

void Faceless::session_loop() {
  set_current_thread_name("session");
  while (auto command = mailbox_.take()) {
    try {
      (*command)();
    } catch (const std::exception& e) {
      console_line(std::string("Session command failed: ") + e.what());
    } catch (...) {
      console_line("Session command failed");
    }
  }
}

void Faceless::post_command(SessionMailbox::Command command) {
  if (!mailbox_.post(std::move(command))) console_line("Session is closing: command dropped");
}

template <typename R>
R Faceless::call(std::function<R()> body) {
  std::packaged_task<R()> task(std::move(body));
  auto result = task.get_future();
  auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
  post_command([shared] { (*shared)(); });
  return result.get();
}

bool Faceless::stopping() const {
  std::lock_guard lock(snapshot_mutex_);
  return stop_.stop_requested();
}

std::stop_token Faceless::stop_token() const {
  std::lock_guard lock(snapshot_mutex_);
  return stop_.get_token();
}

void Faceless::trip_stop() {
  {
    std::lock_guard lock(snapshot_mutex_);
    stop_.request_stop();
  }
  // A retry in flight is cancelled too; its capture stays saved.
  uploader_.cancel();
}

// ---- the snapshot ----

std::string Faceless::serno() const {
  std::lock_guard lock(snapshot_mutex_);
  return serno_;
}

std::optional<std::string> Faceless::currdevice() const {
  std::lock_guard lock(snapshot_mutex_);
  return currdevice_;
}

std::optional<std::string> Faceless::newdevice() const {
  std::lock_guard lock(snapshot_mutex_);
  return newdevice_;
}

RecordIds Faceless::record() const {
  std::lock_guard lock(snapshot_mutex_);
  return record_;
}

std::string Faceless::socket_user_name() const { return "py" + serno(); }

void Faceless::post(std::string_view name, UiPoster* to) {
  (to ? *to : ui_).post(UiCommand{std::string(name), {}});
}

void Faceless::post_status(std::string_view text) {
  ui_.post(UiCommand{std::string(ui::kUpdateStatus), {std::string(text)}});
}

void Faceless::post_outbox_count(std::size_t waiting) {
  std::vector<std::string> args{std::to_string(waiting)};
  if (const auto next = uploader_.next_try(); next && waiting > 0)
    args.push_back(ui::time_arg(*next));
  ui_.post(UiCommand{std::string(ui::kUpdateOutboxCount), std::move(args)});
}

void Faceless::on_saved_capture_answer(const outbox::FinalAnswer& answer) {
  if (!answer.reportable) return;  // over the cap, or a redirect: no body to relay
  waiting_reports_.push_back(answer);
  send_waiting_reports();
}

void Faceless::send_waiting_reports() {
  // Kept, in order, until a connected socket takes them.
  if (!client_ || !flg_serverconnected || !client_->connected()) return;
  std::size_t sent = 0;
  for (const outbox::FinalAnswer& a : waiting_reports_) {
    if (!client_->emit(std::string(capture::kReportEvent),
                       capture::report_payload(a.body, a.device_id, a.medical_id)))
      break;
    ++sent;
  }
  waiting_reports_.erase(waiting_reports_.begin(),
                         waiting_reports_.begin() + static_cast<std::ptrdiff_t>(sent));
}

// ---- operations, as the window and the tests call them ----

void Faceless::answered(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    console_line(std::string(what) + " failed: " + e.what());
  } catch (...) {
    console_line(std::string(what) + " failed");
  }
  post_status(text::kUnexpectedError);
}

void Faceless::connect_async(std::string devsrno, std::function<void(int)> done) {
  post_command([this, devsrno = std::move(devsrno), done = std::move(done)] {
    // The window waits for `done`: it runs whatever the body does.
    int result = kUnexpectedError;
    answered("Connect", [&] {
      {
        std::lock_guard lock(snapshot_mutex_);
        serno_ = devsrno;
      }
      result = connect_sequence();
    });
    if (done) done(result);
  });
}

void Faceless::disconnect_button_async(std::function<void()> done) {
  post_command([this, done = std::move(done)] {
    answered("Disconnect", [&] {
      pressdisconnectbutton = true;
      disconnect_now();
    });
    if (done) done();
  });
}

void Faceless::forceconnect_async() {
  post_command([this] { answered("Replacing the session", [this] { forceconnect_now(); }); });
}

void Faceless::killall_async(std::function<void()> done) {
  trip_stop();
  post_command([this, done = std::move(done)] {
    answered("Closing", [&] { killall_now(); });
    if (done) done();
  });
}

void Faceless::setDevSrNo(const std::string& devsrno) {
  call<void>([this, devsrno] {
    std::lock_guard lock(snapshot_mutex_);
    serno_ = devsrno;
  });
}

int Faceless::connect() {
  return call<int>([this] { return connect_sequence(); });
}

void Faceless::forceconnect() {
  call<void>([this] { forceconnect_now(); });
}

void Faceless::disconnect() {
  call<void>([this] { disconnect_now(); });
}

void Faceless::killall() {
  trip_stop();
  call<void>([this] { killall_now(); });
}

// ---- the work, on the session thread ----

void Faceless::make_client() {
  client_ = std::make_unique<Client>(settings_.ca_file, net::SocketIoTuning{}, settings_.proxy);
  current_connection_ = ++connection_;
  register_handlers(*client_);
  has_client_ = true;
}

bool Faceless::register_device(const DeviceCommand& probe, const DeviceCommand& start) {
  // During a capture the reader holds the port: the answer comes from the
  // reader's own state, and no second handle is opened on the port, nor is
  // the reader stopped by a discovery behind the capture's back.
  if (capture_running()) {
    if (listener.isdeviceconnected) {
      console_line("Faceless: Device is present at COM" + listener.getComPort().value_or(""));
      return true;
    }
    console_line("Faceless: Device lost during the capture");
    return false;
  }
  // Only a false answer counts as not connected; no value is not false.
  if (listener.isConnected() != std::optional<bool>(false)) {
    console_line("Faceless: Device is present at COM" + listener.getComPort().value_or(""));
    return true;
  }
  if (stopping()) return false;
  const auto found = listener.Discover(probe, start, stop_token());
  if (!found) {
    console_line("Faceless: Device can't be discovered");
    return false;
  }
  // Discovery's result as it is written: the port number on WIN, where
  // "COM0" is a port like any other; elsewhere only "found".
  console_line("Faceless: Device discovered on COM" + (os == Os::Win ? std::to_string(*found) : std::string("True")));
  return true;
}

int Faceless::connect_sequence() {
  // A teardown is on its way: nothing new is started before it.
  if (stopping()) return kServerUnreachable;

  if (!flg_serverconnected) {
    if (!client_) make_client();
    // A connection that "forcedisconnect" left open is closed and made anew,
    // so the server sees a fresh session.
    if (client_->connected()) {
      stay_down_ = true;
      client_->close_to_reconnect();
    }
    stay_down_ = false;
    console_line("Connecting to websocket server at " + settings_.socket_url);
    if (!client_->connect(settings_.socket_url, kAcceptWait, stop_token())) {
      flg_serverconnected = false;
      console_line("Websocket creation failed. Marked serverconnected as False");
      return kServerUnreachable;
    }
    flg_serverconnected = true;
  } else {
    const std::string name = socket_user_name();
    bool changed = false;
    {
      std::lock_guard lock(snapshot_mutex_);
      newdevice_ = name;
      changed = newdevice_ != currdevice_;
      if (changed) currdevice_ = name;
    }
    if (changed && client_) client_->emit(std::string(ev::kNewUser), Json(name));
  }

  console_line("Registering device");
  if (!register_device(cmd1, cmd2)) {
    if (starteventreceived.exchange(false)) {
      Json payload;
      payload["device_id"] = serno();
      if (client_) client_->emit(std::string(ev::kDeviceDisconnected), payload);
    }
    post(ui::kMarkDeviceDisconnected);
    post_status(text::kDeviceNotFound);
    return kDeviceNotFound;
  }
  post(ui::kMarkDeviceConnected);
  post(ui::kMakeDropDownDisabled);
  return kConnected;
}

void Faceless::forceconnect_now() {
  const std::string name = socket_user_name();
  {
    std::lock_guard lock(snapshot_mutex_);
    currdevice_ = name;
  }
  if (client_) client_->emit(std::string(ev::kReplaceSocket), Json(name));
}

void Faceless::wake_worker() {
  // Taking the mutex orders the flag before the waiter's predicate test.
  { std::lock_guard lock(pause_mutex_); }
  pause_cv_.notify_all();
}

void Faceless::end_capture_threads(CaptureEnd how) {
  // Only this thread ends a running capture (the worker's own stream failure
  // marks it aborted first), so the test and the flag cannot be overtaken.
  // The abort is marked before the stop flag: the worker reads the stop flag
  // first, then the abort.
  if (!flg_datareader.load()) {
    if (how == CaptureEnd::Aborted) {
      nadicaptureaborted = true;
      nadicapturetriggered = false;
    } else {
      console_line("Datareader flag is set to True");
    }
    flg_datareader = true;
  }
  wake_worker();
  if (worker_.joinable()) worker_.join();
  listener.stopNadiCapture();
  // The worker clears these as its last step; one that never ran, or an
  // "abort_capture" with no capture, must not leave them to the next one.
  nadicapturetriggered = false;
  nadicaptureaborted = false;
}

void Faceless::start_capture_threads() {
  if (worker_.joinable()) worker_.join();  // an ended worker, e.g. after a stream failure
  nadicaptureaborted = false;
  flg_datareader = false;
  worker_active_ = true;
  // No retry runs while a capture runs or ends; one in flight is cancelled
  // and keeps its files. The worker releases the uploader as it leaves.
  uploader_.hold();
  const CaptureNumber number = ++capture_number_;
  worker_ = std::thread([this, client = client_.get(), stop = stop_token(), number] { run(client, stop, number); });
  listener.startNadiCapture();
  nadicapturetriggered = true;
}

void Faceless::after_stream_failure(CaptureNumber number) {
  // A capture that has ended meanwhile (and maybe a new one begun) is not
  // this post's business: the worker it names has been joined already, and
  // the current one is running and must not be waited for.
  if (number != capture_number_ || !worker_.joinable()) return;
  worker_.join();
  if (listener.isConnected() == std::optional<bool>(false)) post(ui::kMarkDeviceDisconnected);
}

void Faceless::disconnect_steps() {
  end_capture_threads(CaptureEnd::Normal);
  if (listener.isConnected() == std::optional<bool>(false)) post(ui::kMarkDeviceDisconnected);
}

// `disconnect`: the capture threads and the device test, and on the
// Disconnect button's path the connection too.
void Faceless::disconnect_now() {
  disconnect_steps();
  if (!pressdisconnectbutton.exchange(false)) return;
  // Closed whatever the server flag says: a link that dropped meanwhile
  // would otherwise come back by itself, although the user said Disconnect.
  stay_down_ = true;
  if (client_) client_->disconnect();
  flg_serverconnected = false;
}

void Faceless::killall_now() {
  stay_down_ = true;
  end_capture_threads(CaptureEnd::Aborted);
  if (listener.isConnected() == std::optional<bool>(false) && frontendui.load() != nullptr)
    post(ui::kMarkDeviceDisconnected);
  if (client_) {
    std::unique_ptr<Client> client = std::move(client_);
    has_client_ = false;
    current_connection_ = 0;
    client->disconnect();
    // The dropped client runs no handler any more, so the "disconnect"
    // handler's two steps are done here.
    if (flg_serverconnected.exchange(false)) post(ui::kMarkServerDisconnected);
    client.reset();
  }
  // Through: the next Connect starts afresh.
  std::lock_guard lock(snapshot_mutex_);
  stop_ = std::stop_source();
}

void Faceless::quiet_shutdown() noexcept {
  try {
    stay_down_ = true;
    end_capture_threads(CaptureEnd::Aborted);
    if (client_) {
      std::unique_ptr<Client> client = std::move(client_);
      has_client_ = false;
      current_connection_ = 0;
      client->disconnect();
    }
  } catch (...) {
  }
}

}  // namespace corvana::session
