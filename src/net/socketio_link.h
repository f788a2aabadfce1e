#pragma once
// One Socket.IO connection attempt and, once accepted, the live connection:
// the Engine.IO/Socket.IO protocol state machine (open packet, namespace
// connect, pings, events, disconnect, clean close) and its write queue. It
// knows nothing of sockets: a transport derives from it, carries the frames
// and reports what happened through the on_* members.
//
// Thread contract: a link is not thread-safe. Every member, the owner's
// callbacks and the transport's completions run on one serialised context
// (the transport's strand). The owner's callbacks are made from inside the
// link, so an owner must not call back into the link from them beyond what
// it documents (take_outgoing only fills a queue).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/socketio_client.h"
#include "net/socketio_packet.h"
#include "net/socketio_url.h"

namespace corvana::net {

class Link;

// What a link reports to its owner, on the link's context.
class LinkOwner {
 public:
  virtual void link_accepted(Link& link, std::string sid) = 0;
  virtual void link_failed(Link& link, std::string error) = 0;
  virtual void link_event(Link& link, socketio::Event event) = 0;
  virtual void link_lost(Link& link, DisconnectReason reason, std::string text,
                         std::deque<std::string> unsent) = 0;
  // The link has closed its socket; it reports nothing more.
  virtual void link_gone(Link& link) = 0;
  // Moves the Engine.IO frames waiting to be written into `out`.
  virtual void take_outgoing(std::deque<std::string>& out) = 0;

 protected:
  ~LinkOwner() = default;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Clock = std::chrono::steady_clock;

  Link(LinkOwner& owner, socketio::Endpoint ep, std::uint64_t attempt_id, Clock::time_point deadline,
       std::chrono::milliseconds close_wait);
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::uint64_t attempt_id() const { return attempt_id_; }
  bool live() const { return stage_ == Stage::Live; }

  // Resolves, connects and handshakes until `deadline`.
  virtual void start() = 0;
  // Writes whatever the owner has queued.
  void flush();
  // Sends the disconnect packet after the queued frames, then closes the
  // websocket; reports nothing more to the owner.
  void close_clean();
  // Drops the connection at once; reports nothing more to the owner.
  void abort();

 protected:
  // Through a proxy the link first resolves and connects to the proxy and
  // opens a CONNECT tunnel; then TLS and the websocket go through it.
  enum class Stage { ProxyResolve, ProxyConnect, Tunnel, Resolve, Connect, Tls, Upgrade, Open, Namespace, Live, Closing };
  static const char* stage_name(Stage s);

  // ---- what the transport provides ----
  virtual void close_socket() = 0;
  virtual void async_write_frame(const std::string& frame) = 0;  // completes with on_written
  virtual void async_close_ws() = 0;                            // then calls terminate()
  // The one timer: the handshake deadline, the ping watchdog or the close
  // limit. A newer arm replaces the older; on expiry the transport calls
  // on_timer(). cancel_timer() makes sure no earlier arm fires.
  virtual void arm_timer(Clock::time_point at) = 0;
  virtual void cancel_timer() = 0;

  // ---- what the transport reports ----
  void on_timer();
  // `error` set: the write failed with that text.
  void on_written(const std::optional<std::string>& error);
  // One text frame read: one Engine.IO packet.
  void on_message(std::string_view text);
  // Reading ended; `closed` when the peer closed the websocket.
  void on_read_failed(bool closed, const std::string& message);

  // A failure before acceptance; on a live link, a loss.
  void fail(const std::string& error);
  // `stage_`'s name with the transport's error text, or the time-out text.
  std::string stage_error(const std::string& message) const;
  void terminate();

  socketio::Endpoint ep_;
  Clock::time_point deadline_at_;
  Stage stage_ = Stage::Resolve;
  bool terminated_ = false;
  bool timed_out_ = false;

 private:
  // The end of an accepted connection that the client did not ask for.
  void lose(DisconnectReason reason, const std::string& text);
  void begin_close();
  void write_next();
  void send_now(std::string frame, bool urgent);
  void on_socketio(std::string_view text);

  LinkOwner& owner_;
  std::uint64_t attempt_id_;
  std::chrono::milliseconds close_wait_;
  std::chrono::milliseconds ping_window_{45000};
  std::deque<std::string> writeq_;
  std::string inflight_;
  bool writing_ = false;
  bool close_started_ = false;
  bool quiet_ = false;
};

}  // namespace corvana::net
