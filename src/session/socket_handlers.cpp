// The server's events as the controller handles them. The client's handler
// thread only posts each event's body to the session's mailbox; the body runs
// later on the session thread, one at a time in arrival order. The client's
// own lifecycle events ("connect", "disconnect") run on its thread. Bodies
// change the window only through UI commands and never let an exception
// reach the client or the session thread.

#include <exception>
#include <utility>

#include "json/bounded_parse.h"
#include "json/token_redaction.h"
#include "platform/console.h"
#include "platform/secret_scrubber.h"
#include "session/faceless.h"
#include "session/session_texts.h"

namespace corvana::session {
namespace {

using Json = net::SocketIoClient::Json;

// Every payload a console line shows goes through the one redaction: the
// access token is left out wherever a web page put it (at any depth, in a
// "data" text, in a payload that is itself a string, double-encoded).
std::string shown(const std::optional<Json>& payload) { return json::redacted_text(payload); }

// Runs a handler body so that nothing escapes into the client.
template <typename F>
void guarded(std::string_view event, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      console_line(std::string("Error in the ") + std::string(event) + " handler: " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace


void Faceless::register_handlers(Client& client) {
  Client* self = &client;
  // Every client gets a number of its own; an event compares it with the
  // current one's, so an earlier client's events (a lifecycle event racing
  // its replacement, a "forcedisconnect" queued behind it) touch nothing,
  // even when a new client happens to sit at the old one's address.
  const Connection number = connection_;
  client.on_connect([this, self, number] {
    guarded(ev::kConnect, [&] {
      if (number == current_connection_.load()) on_connect(self, number);
    });
  });
  client.on_disconnect([this, self, number](net::DisconnectReason reason) {
    guarded(ev::kDisconnect, [&] {
      if (number == current_connection_.load()) on_disconnect(self, reason);
    });
  });
  // Each body runs later on the session thread, where `number` is compared
  // with the client held then, so a dropped client's events start nothing.
  using Body = void (Faceless::*)(Connection, const std::optional<Json>&);
  const auto on_session = [this, number](std::string_view event, Body body) {
    return [this, number, event, body](const std::optional<Json>& arg) {
      guarded(event, [&] {
        SessionMailbox::Command command = [this, number, event, body, arg] {
          guarded(event, [&] { (this->*body)(number, arg); });
        };
        // A lost start, stop or abort would change a capture's outcome: those
        // always queue. Any other event may be shed when the session is far
        // behind, so a flood cannot grow without bound.
        if (event == ev::kStartCapture || event == ev::kStopCapture || event == ev::kAbortCapture) {
          post_command(std::move(command));
          return;
        }
        const std::size_t bytes = arg ? arg->dump(-1, ' ', false, Json::error_handler_t::replace).size() : 0;
        count_shed_event(event, mailbox_.post_sheddable(std::move(command), bytes));
      });
    };
  };
  client.on(std::string(ev::kStartCapture), on_session(ev::kStartCapture, &Faceless::on_start_capture));
  client.on(std::string(ev::kStopCapture), on_session(ev::kStopCapture, &Faceless::on_stop_capture));
  client.on(std::string(ev::kAbortCapture), on_session(ev::kAbortCapture, &Faceless::on_abort_capture));
  client.on(std::string(ev::kUserAlreadyExists), on_session(ev::kUserAlreadyExists, &Faceless::On_user_exists));
  client.on(std::string(ev::kForceDisconnect), on_session(ev::kForceDisconnect, &Faceless::OnForcedDisconnect));
  client.on(std::string(ev::kCheckPyConnection),
            on_session(ev::kCheckPyConnection, &Faceless::CheckCurrentConnection));
  client.on_connect_error([this](const std::string&) { guarded(ev::kConnectError, [&] { on_connect_error(); }); });
}

// A flood must not become a flood of console lines as well: a run of drops
// is reported at its 1st, 10th, 100th, ... drop, and once more with its
// exact count when the session takes a server event again.
void Faceless::count_shed_event(std::string_view event, SessionMailbox::Posted posted) {
  if (posted == SessionMailbox::Posted::Full) {
    const std::uint64_t total = ++shed_events_;
    std::uint64_t run = ++shed_run_;
    while (run % 10 == 0) run /= 10;
    if (run == 1)
      console_line("Session is behind: dropped \"" + std::string(event) + "\" (" + std::to_string(total) +
                   " server events dropped so far)");
  } else if (posted == SessionMailbox::Posted::Queued && shed_run_ > 0) {
    console_line("Session caught up: " + std::to_string(shed_run_) + " server events were dropped (" +
                 std::to_string(shed_events_.load()) + " so far)");
    shed_run_ = 0;
  }
}

// ---- lifecycle events, on the client's thread ----

void Faceless::on_connect(Client* self, Connection number) {
  console_line("Connected to theserver");
  const std::string name = socket_user_name();
  if (callclientdisconnected.exchange(false)) {
    const auto previous = currdevice();
    // Before any name was announced the event goes out with no argument.
    if (previous)
      self->emit(std::string(ev::kClientDisconnected), Json(*previous));
    else
      self->emit(std::string(ev::kClientDisconnected));
  }
  console_line(name + " " + self->sid().value_or(""));
  self->emit(std::string(ev::kNewUser), Json(name));
  {
    std::lock_guard lock(snapshot_mutex_);
    currdevice_ = name;
  }
  post(ui::kMarkServerConnected);
  post_status(text::kConnected);
  post(ui::kMakeDropDownDisabled);
  flg_serverconnected = true;
  frontendui = &ui_;
  // Final answers of saved captures that came while the socket was down.
  post_command([this, number] {
    if (is_current(number)) send_waiting_reports();
  });
}

void Faceless::on_disconnect(Client* self, net::DisconnectReason reason) {
  console_line("Disconnected from the server");
  flg_serverconnected = false;
  post(ui::kMarkServerDisconnected);
  // A session the linker ended itself stays down. After a loss whose one
  // attempt fails, the client's own back-off goes on trying; each accepted
  // connection runs "connect", which announces the device again. The
  // attempt is made from this thread, where the client refuses it once the
  // linker has closed the connection on purpose, and it waits for nothing
  // the session thread does.
  if (reason == net::DisconnectReason::ClientRequested || stay_down_) return;
  console_line("Connecting to websocket server at " + settings_.socket_url);
  if (self->connect(settings_.socket_url, kAcceptWait, stop_token())) {
    flg_serverconnected = true;
    post(ui::kMarkServerConnected);
    console_line("Marked server connected as True");
  } else {
    flg_serverconnected = false;
    post(ui::kMarkServerDisconnected);
    console_line("Websocket creation failed. Marked serverconnected as False");
  }
}

void Faceless::on_connect_error() {
  console_line("connection error function");
  callclientdisconnected = true;
  post(ui::kMarkServerDisconnected);
  post_status(text::kConnectionError);
}

// ---- server events, on the session thread ----

void Faceless::on_start_capture(Connection self, const std::optional<Json>& payload) {
  console_line("Received Start Nadi Capture Event:" + shown(payload));
  if (!is_current(self) || stopping()) return;

  // Read the whole record first; members before a bad one are kept, as the
  // server expects, unless a capture is running: its upload must never go
  // out under another record's identifiers.
  StartCaptureRecord read = read_start_capture(payload);
  RecordIds& ids = read.ids;
  const std::optional<std::string>& bad = read.bad;
  // Masked on every console line from now on, whatever line carries it.
  if (!bad && ids.auth_token && ids.auth_token->is_string()) remember_secret(ids.auth_token->get<std::string>());

  auto store = [&](int count) {
    std::lock_guard lock(snapshot_mutex_);
    std::optional<Json>* dst[] = {&record_.medical_id, &record_.doctor_id, &record_.patient_id,
                                  &record_.clinic_id, &record_.auth_token};
    std::optional<Json>* src[] = {&ids.medical_id, &ids.doctor_id, &ids.patient_id, &ids.clinic_id,
                                  &ids.auth_token};
    for (int i = 0; i < count; ++i) *dst[i] = std::move(*src[i]);
  };

  if (bad) {
    console_line("start_capture ignored: " + *bad);
    if (!capture_running()) store(read.read);
    return;
  }

  if (capture_running()) {
    console_line("start_capture received while a capture is running: aborting the running capture first");
    end_capture_threads(CaptureEnd::Aborted);
  }
  store(5);
  starteventreceived = true;
  checkforabort = true;
  // Its own connect sequence, always: the reader then starts on the port
  // this sequence found or tested.
  connect_sequence();
  if (stopping() || !client_) return;  // a teardown is waiting: start nothing
  start_capture_threads();
}

void Faceless::on_stop_capture(Connection self, const std::optional<Json>& payload) {
  console_line("Received Stop Nadi Capture Event:" + shown(payload));
  if (!is_current(self)) return;
  nadicaptureaborted = false;
  disconnect_steps();
}

void Faceless::on_abort_capture(Connection self, const std::optional<Json>& payload) {
  console_line("Received Abort Nadi Capture Event:" + shown(payload));
  if (!is_current(self)) return;
  nadicaptureaborted = true;

  const Json* flag = nullptr;
  if (payload && payload->is_object()) {
    auto data = payload->find("data");
    if (data != payload->end() && data->is_object()) {
      auto it = data->find("abort_flag");
      if (it != data->end()) flag = &*it;
    }
  }
  if (!flag) {
    console_line("abort_capture ignored: no \"data\" object with \"abort_flag\"");
    return;
  }
  if (flag->is_number() && *flag == 1) {
    if (checkforabort) {
      console_line("inside abortflag one");
      disconnect_steps();
    }
  } else {
    post(ui::kMarkDeviceDisconnected);
    listener.isdeviceconnected = false;
    nadicaptureaborted = true;
    disconnect_steps();
  }
  starteventreceived = false;
}

void Faceless::On_user_exists(Connection self, const std::optional<Json>&) {
  if (!is_current(self)) return;
  console_line("Received user exists error");
  post_status(text::kInUseElsewhere);
  post(ui::kReplaceSessionConsent);
}

void Faceless::OnForcedDisconnect(Connection self, const std::optional<Json>&) {
  if (!is_current(self)) return;
  flg_serverconnected = false;
  console_line("Received forced disconnect");
  // The mark clears the status text, so the message goes after it.
  post(ui::kMarkServerDisconnected);
  post_status(text::kInUseElsewhere);
}

void Faceless::CheckCurrentConnection(Connection self, const std::optional<Json>& arg) {
  if (!is_current(self)) return;
  console_line("check_py_connection " + shown(arg) + " " + (listener.isdeviceconnected ? "True" : "False"));
  // During a capture the reader's state answers; the port is not opened twice.
  const bool absent = capture_running() ? !listener.isdeviceconnected
                                        : listener.isConnected() == std::optional<bool>(false);
  if (absent) {
    console_line("Device is not connected");
    connect_sequence();
  }
  if (!client_) return;
  Json answer;
  answer["id"] = arg ? *arg : Json(nullptr);
  answer["server_status"] = flg_serverconnected.load();
  answer["device_status"] = listener.isdeviceconnected.load();
  client_->emit(std::string(ev::kConnectionResultPy), answer);
}

}  // namespace corvana::session
