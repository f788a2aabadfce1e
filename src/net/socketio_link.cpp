/*
 * Drives one connection from handshake to close by advancing stage_ as the transport reports
 * messages, finished writes, read failures and timer expiry. Incoming text enters at on_message,
 * and Engine.IO message packets go on to on_socketio. Outgoing frames wait in writeq_; write_next
 * keeps a single write in flight and on_written starts the next. Endings meet in terminate, and
 * quiet_ lets the owner hear at most one link_failed or link_lost before link_gone.
 */
#include "net/socketio_link.h"

#include <utility>

#include "net/engineio_packet.h"
#include "platform/console.h"

namespace corvana::net {

namespace {

void log_line(const std::string& text) { console_line("socket.io: " + text); }

std::string message_frame(const socketio::Packet& packet) {
  return engineio::encode(engineio::PacketType::Message, socketio::encode(packet));
}

}  // namespace

Link::Link(LinkOwner& owner, socketio::Endpoint ep, std::uint64_t attempt_id, Clock::time_point deadline,
           std::chrono::milliseconds close_wait)
    : ep_(std::move(ep)), deadline_at_(deadline), owner_(owner), attempt_id_(attempt_id), close_wait_(close_wait) {}

const char* Link::stage_name(Stage s) {
  switch (s) {
    case Stage::ProxyResolve: return "resolving the proxy's host name";
    case Stage::ProxyConnect: return "connecting to the proxy";
    case Stage::Tunnel: return "opening the tunnel through the proxy";
    case Stage::Resolve: return "resolving the host name";
    case Stage::Connect: return "connecting";
    case Stage::Tls: return "in the TLS handshake";
    case Stage::Upgrade: return "in the websocket handshake";
    case Stage::Open: return "waiting for the open packet";
    case Stage::Namespace: return "waiting for the namespace to be accepted";
    case Stage::Live: return "connected";
    case Stage::Closing: return "closing";
  }
  return "";
}

void Link::flush() {
  // The comparison relies on the declaration order of Stage. Before Namespace the frames stay in
  // the owner's queue.
  if (terminated_ || stage_ < Stage::Namespace) return;
  owner_.take_outgoing(writeq_);
  write_next();
}

void Link::close_clean() {
  quiet_ = true;
  if (terminated_) return;
  // Without an accepted namespace there is nothing to disconnect from. A second call while Closing
  // also lands here and cuts the orderly close short.
  if (stage_ != Stage::Live) {
    terminate();
    return;
  }
  // The owner's frames are taken first so that the disconnect packet is queued behind them.
  owner_.take_outgoing(writeq_);
  writeq_.push_back(message_frame({socketio::PacketType::Disconnect, ep_.nsp}));
  begin_close();
}

void Link::abort() {
  quiet_ = true;
  terminate();
}

void Link::on_timer() {
  if (terminated_) return;
  switch (stage_) {
    case Stage::Live:
      // The watchdog is rearmed by each ping on a live link, so expiry means none came for a whole
      // ping_window_.
      lose(DisconnectReason::Lost, "ping timeout");
      return;
    case Stage::Closing:
      terminate();
      return;
    default:
      // Set before fail closes the socket, so a later stage_error gives the time-out text instead
      // of the error that the closing caused.
      timed_out_ = true;
      fail("no acceptance in time (" + std::string(stage_name(stage_)) + ")");
      return;
  }
}

void Link::fail(const std::string& error) {
  if (terminated_) return;
  // Both ways into Closing set quiet_ first, so in that stage lose reports nothing and just ends
  // the link.
  if (stage_ == Stage::Live || stage_ == Stage::Closing) {
    lose(DisconnectReason::Lost, error);
    return;
  }
  if (!quiet_) {
    quiet_ = true;
    owner_.link_failed(*this, error);
  }
  terminate();
}

std::string Link::stage_error(const std::string& message) const {
  if (timed_out_) return std::string("no acceptance in time (") + stage_name(stage_) + ")";
  return std::string(stage_name(stage_)) + ": " + message;
}

void Link::lose(DisconnectReason reason, const std::string& text) {
  if (terminated_) return;
  if (!quiet_) {
    quiet_ = true;
    // Hands back the frames not yet started. The one in inflight_ has already left the queue and
    // is not among them.
    owner_.link_lost(*this, reason, text, std::move(writeq_));
    // A moved-from deque has unspecified contents; write_next, reached through begin_close, must
    // find it empty.
    writeq_.clear();
  }
  // After a server's disconnect packet the websocket still works and gets an orderly close; for
  // other reasons the socket is dropped at once.
  if (reason == DisconnectReason::ServerRequested) {
    begin_close();
  } else {
    terminate();
  }
}

void Link::begin_close() {
  if (stage_ == Stage::Closing) return;
  stage_ = Stage::Closing;
  // Replaces the ping watchdog, so the remaining writes and the websocket close together get at
  // most close_wait_.
  arm_timer(Clock::now() + close_wait_);
  write_next();
}

void Link::terminate() {
  if (terminated_) return;
  // Set before the socket closes, so that completions arriving afterwards return early and
  // link_gone is called once.
  terminated_ = true;
  cancel_timer();
  close_socket();
  owner_.link_gone(*this);
}

void Link::write_next() {
  if (writing_ || terminated_) return;
  if (writeq_.empty()) {
    // The websocket close starts once the queue has drained. With an event and a disconnect
    // queued, two writes complete before it; close_started_ stops later calls from starting it
    // again.
    if (stage_ == Stage::Closing && !close_started_) {
      close_started_ = true;
      async_close_ws();
    }
    return;
  }
  writing_ = true;
  // The transport receives a reference, so the frame is kept in a member that stays unchanged
  // until on_written clears writing_.
  inflight_ = std::move(writeq_.front());
  writeq_.pop_front();
  async_write_frame(inflight_);
}

void Link::on_written(const std::optional<std::string>& error) {
  writing_ = false;
  if (terminated_) return;
  if (error) {
    fail("write failed: " + *error);
    return;
  }
  // Refills after each write. Closing is left out so that this step adds nothing behind the
  // disconnect packet.
  if (stage_ == Stage::Live || stage_ == Stage::Namespace) owner_.take_outgoing(writeq_);
  write_next();
}

void Link::send_now(std::string frame, bool urgent) {
  // An urgent frame overtakes the queue but not the write in flight: with a and b waiting, a pong
  // makes the order pong, a, b.
  if (urgent && !writeq_.empty()) {
    writeq_.push_front(std::move(frame));
  } else {
    writeq_.push_back(std::move(frame));
  }
  write_next();
}

void Link::on_read_failed(bool closed, const std::string& message) {
  if (terminated_) return;
  // While closing, the end of reading is the expected outcome, not an error to report.
  if (stage_ == Stage::Closing) {
    terminate();
  } else if (stage_ == Stage::Live) {
    lose(DisconnectReason::Lost, closed ? "transport close" : "transport error: " + message);
  } else {
    fail(stage_error(message));
  }
}

void Link::on_message(std::string_view text) {
  auto packet = engineio::decode(text);
  if (!packet) {
    log_line("dropped a malformed packet: " + packet.error);
    return;
  }
  using T = engineio::PacketType;
  switch (packet.value->type) {
    case T::Open: {
      if (stage_ != Stage::Open) {
        log_line("dropped an unexpected open packet");
        return;
      }
      auto open = engineio::parse_open(packet.value->data);
      if (!open) {
        fail(open.error);
        return;
      }
      // The longest allowed silence between pings: an interval of 25000 ms and a timeout of 20000
      // ms give 45000 ms.
      ping_window_ = open.value->ping_interval + open.value->ping_timeout;
      // No timer is armed here, so a handshake deadline already running also covers the wait for
      // acceptance.
      stage_ = Stage::Namespace;
      send_now(message_frame({socketio::PacketType::Connect, ep_.nsp}), false);
      return;
    }
    case T::Ping:
      send_now(engineio::encode(T::Pong), true);
      // Only a live link is rearmed; otherwise pings could keep postponing the handshake deadline
      // or the close limit.
      if (stage_ == Stage::Live) arm_timer(Clock::now() + ping_window_);
      return;
    case T::Close:
      fail("the server closed the session");
      return;
    case T::Message:
      on_socketio(packet.value->data);
      return;
    case T::Pong:
    case T::Upgrade:
    case T::Noop:
      return;
  }
}

void Link::on_socketio(std::string_view text) {
  auto decoded = socketio::decode(text);
  if (!decoded) {
    log_line("dropped a malformed packet: " + decoded.error);
    return;
  }
  socketio::Packet& p = *decoded.value;
  if (p.nsp != ep_.nsp) return;  // another namespace of the same session
  using T = socketio::PacketType;
  switch (p.type) {
    case T::Connect: {
      if (stage_ != Stage::Namespace) {
        log_line("dropped an unexpected connect packet");
        return;
      }
      std::string sid;
      if (p.data && p.data->contains("sid") && (*p.data)["sid"].is_string()) {
        sid = (*p.data)["sid"].get<std::string>();
      }
      // Covers a missing payload, a missing or non-text sid and an empty one.
      if (sid.empty()) {
        fail("the server accepted without a session id");
        return;
      }
      // The stage changes before the callback so that live() is already true inside it. Frames are
      // taken after it, so those the owner queues during link_accepted go out at once.
      stage_ = Stage::Live;
      arm_timer(Clock::now() + ping_window_);
      owner_.link_accepted(*this, std::move(sid));
      owner_.take_outgoing(writeq_);
      write_next();
      return;
    }
    case T::ConnectError: {
      std::string message = "refused by the server";
      if (p.data && p.data->is_string()) {
        message += ": " + p.data->get<std::string>();
      } else if (p.data && p.data->is_object() && p.data->contains("message") &&
                 (*p.data)["message"].is_string()) {
        message += ": " + (*p.data)["message"].get<std::string>();
      }
      if (stage_ == Stage::Namespace) {
        fail(message);
      } else {
        log_line("dropped a connect_error on a live connection: " + message);
      }
      return;
    }
    case T::Disconnect:
      if (stage_ == Stage::Live) {
        lose(DisconnectReason::ServerRequested, "io server disconnect");
      } else if (stage_ == Stage::Namespace) {
        fail("the server disconnected before accepting");
      }
      return;
    case T::Event: {
      // Events arriving before acceptance or during the close are dropped without a log line.
      if (stage_ != Stage::Live) return;
      auto ev = socketio::event_of(p);
      if (!ev) {
        log_line("dropped a malformed event: " + ev.error);
        return;
      }
      owner_.link_event(*this, std::move(*ev.value));
      return;
    }
    case T::Ack:
      return;
    case T::BinaryEvent:
    case T::BinaryAck:
      log_line("dropped a binary packet (not supported)");
      return;
  }
}

}  // namespace corvana::net
