#pragma once
// Socket.IO client (protocol v5 over Engine.IO v4, websocket transport only,
// ws:// and wss://), default namespace or the one named by the URL's path.
//
// Thread contract:
//  - Two threads of its own: the IO thread reads, writes and answers the
//    server's pings; the dispatch thread runs every handler, one at a time,
//    in the order the events arrived. A handler that blocks never stalls the
//    pings, only the handlers queued behind it.
//  - Register handlers (on, on_connect, ...) before the first connect(); a
//    later registration is safe but may miss events already queued.
//  - connect(), emit(), disconnect(), sid() and connected() may be called
//    from any thread, including from inside a handler.
//  - connect() returns after the server accepted the namespace and the
//    "connect" handler has run on the dispatch thread; when called from a
//    handler it runs the "connect" handler inline. On failure the
//    "connect_error" handler has run before it returns false.
//  - The destructor must not run on the dispatch thread (not from a
//    handler). It closes the connection and runs no handler.
//
// How a connection ends decides what follows:
//  - disconnect(): the client stays down. Nothing reconnects it: connect()
//    calls made from handlers are refused until connect() is called from
//    another thread.
//  - the server's disconnect packet: no automatic reconnection; the
//    "disconnect" handler may connect again itself.
//  - a loss (transport closed, ping time-out, network error): after the
//    "disconnect" handler, unless it reconnected, the client retries on the
//    dispatch thread with exponential back-off and jitter until it is
//    accepted or disconnect() is called. Emits made meanwhile are held (at
//    most hold_window after the loss and hold_limit events) and sent in
//    order after the next "connect" handler's own emits.
//
// TLS: the peer's certificate and host name are always verified; ca_file
// replaces the system store when given. SNI and Host "host:port" are sent.
//
// Proxy: `proxy` (the settings' proxy variables) sends the websocket through
// an HTTP proxy's CONNECT tunnel the way libcurl would for the same URL; an
// unreachable or refusing proxy is a connection failure ("connect_error").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/settings.h"

namespace corvana::net {

enum class DisconnectReason {
  ClientRequested,  // disconnect() was called
  ServerRequested,  // the server sent a disconnect packet
  Lost,             // transport closed, ping time-out or network error
};

// Human-readable name of a reason ("io client disconnect", ...).
const char* to_string(DisconnectReason reason);

struct SocketIoTuning {
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{10000};
  double backoff_jitter = 0.5;  // each delay is scaled by 1 +/- jitter * random
  std::chrono::milliseconds hold_window{5000};  // emits held after a loss ...
  std::size_t hold_limit = 1000;                // ... at most this many
  std::chrono::milliseconds close_wait{1000};   // clean close before the socket is dropped
};

class SocketIoClient {
 public:
  using Json = nlohmann::ordered_json;
  // The event's first argument; no value for an event without one.
  using EventHandler = std::function<void(const std::optional<Json>& arg)>;
  using ConnectHandler = std::function<void()>;
  using DisconnectHandler = std::function<void(DisconnectReason reason)>;
  using ConnectErrorHandler = std::function<void(const std::string& message)>;

  explicit SocketIoClient(std::optional<std::string> ca_file = std::nullopt,
                          SocketIoTuning tuning = {}, ProxySettings proxy = {});
  ~SocketIoClient();
  SocketIoClient(const SocketIoClient&) = delete;
  SocketIoClient& operator=(const SocketIoClient&) = delete;

  // One handler per event name; a second registration replaces the first.
  // Event names are free text: "/ul_datastream" is an ordinary event. The
  // names "connect", "disconnect" and "connect_error" belong to the handlers
  // below; on() with one of them registers nothing and returns false.
  bool on(const std::string& event, EventHandler handler);
  void on_connect(ConnectHandler handler);
  void on_disconnect(DisconnectHandler handler);
  void on_connect_error(ConnectErrorHandler handler);

  // url: http, https, ws or wss; the websocket goes to
  // /socket.io/?EIO=4&transport=websocket on its host and port. `wait`
  // bounds everything up to the server's acceptance. On a client that is
  // already connected, runs the "connect" handler again and returns true.
  // A stop requested on `stop` while the server has not yet accepted ends
  // the wait at once: the attempt is abandoned, no "connect_error" handler
  // runs, and connect() returns false.
  bool connect(const std::string& url, std::chrono::milliseconds wait, std::stop_token stop = {});

  // False when the event cannot be sent or held (see above). True means
  // handed to the connection or held for the next one.
  bool emit(const std::string& event, const Json& arg);
  bool emit(const std::string& event);

  // Closes cleanly (disconnect packet, websocket close) and stays closed.
  // The "disconnect" handler runs with ClientRequested if a connection was
  // up; called off the dispatch thread, disconnect() returns after it ran.
  void disconnect();
  // Closes like disconnect(), for a connect() that follows at once, also
  // from a handler: nothing is refused afterwards, and as after disconnect()
  // nothing reconnects by itself.
  void close_to_reconnect();

  // The session id of the accepted connection.
  std::optional<std::string> sid() const;
  // A connection is accepted and up.
  bool connected() const;
  // Emits dropped after they had been accepted: held too long, over the
  // hold limit, or left unsent when the server ended the connection.
  std::uint64_t dropped_emits() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvana::net
