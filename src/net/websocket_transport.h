#pragma once
// The websocket transport of the Socket.IO client: one IO thread running
// Boost.Beast over TCP, or over TLS over TCP, and the links it carries. The
// only part of the client that sees Asio, Beast or OpenSSL.
//
// TLS: the peer's certificate and host name (or IP address) are always
// verified; the CA file replaces the system store when given. SNI is sent
// for host names, Host "host:port" with every upgrade.
//
// Proxy: the proxy variables (net/proxy_route.h) decide per link whether it
// goes straight to the server or through an HTTP proxy's CONNECT tunnel
// (net/http_connect.h); TLS and the websocket then run through the tunnel
// to the server exactly as without a proxy. Every stage, the proxy's
// included, ends at the link's one deadline, and a failure names the stage.
// Console lines show the proxy as http://host:port, never its login.
//
// A websocket message over kMaxMessageBytes is refused: the link is closed,
// which the client treats as a loss.
//
// Thread contract:
//  - post() and ca_error() may be called from any thread. Everything else
//    (open(), the reconnect timer) runs only inside a task given to post():
//    the IO thread's one strand, which is also where every link runs and
//    reports to its owner.
//  - The destructor (or stop()) must not run on the IO thread; it stops the
//    IO thread and joins it. Links still open are then dropped unreported.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/socketio_link.h"
#include "net/socketio_url.h"
#include "platform/settings.h"

namespace corvana::net {

class WebsocketTransport {
 public:
  static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

  WebsocketTransport(std::optional<std::string> ca_file, ProxySettings proxy);
  ~WebsocketTransport();
  WebsocketTransport(const WebsocketTransport&) = delete;
  WebsocketTransport& operator=(const WebsocketTransport&) = delete;

  // Why TLS connections cannot be made (the CA store could not be read);
  // empty when they can.
  const std::string& ca_error() const;

  // Runs `task` on the IO strand, after the tasks posted before it.
  void post(std::function<void()> task);

  // IO strand only. A link to `ep` that reports to `owner`; start() begins
  // it. The websocket asks for /socket.io/?EIO=4&transport=websocket.
  std::shared_ptr<Link> open(LinkOwner& owner, const socketio::Endpoint& ep, std::uint64_t attempt_id,
                             Link::Clock::time_point deadline, std::chrono::milliseconds close_wait);

  // IO strand only. Runs `fire` on the strand after `delay`, unless
  // cancel_retry() or another start_retry() comes first.
  void start_retry(std::chrono::milliseconds delay, std::function<void()> fire);
  void cancel_retry();

  // Ends the IO thread; the destructor calls it too. Not from the IO thread.
  void stop() noexcept;

 private:
  // The proxy settings for a link to `ep`: the given ones, unless a Windows
  // detection or configuration script names a proxy for that server (it may
  // block the IO thread once per server while the script is fetched).
  ProxySettings proxy_for(const socketio::Endpoint& ep) const;

  const ProxySettings proxy_;
  struct Io;
  std::unique_ptr<Io> io_;
};

}  // namespace corvana::net
