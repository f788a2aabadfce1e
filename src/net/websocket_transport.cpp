// The one translation unit that includes Boost.Beast and Asio (compile time).
#include <utility>  // before Asio: GCC 12 in C++20 mode needs it first

#include "net/websocket_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <thread>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/http_connect.h"
#include "net/proxy_route.h"
#include "net/system_roots.h"
#include "platform/console.h"
#include "platform/settings.h"
#include "platform/system_proxy.h"
#include "platform/thread_name.h"

namespace corvana::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = Link::Clock;

// The query asks for Engine.IO protocol 4 over websocket from the first request, so there is no
// long-polling phase to upgrade from.
constexpr const char* kTarget = "/socket.io/?EIO=4&transport=websocket";

// The websocket over TCP, or over TLS over TCP.
template <bool Tls>
class BeastLink final : public Link {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Ws = websocket::stream<Next>;

 public:
  // The requires clauses leave one constructor per instantiation, since a plain tcp_stream takes
  // only an executor. Resolver, stream and timer all get the same strand, so their handlers never
  // run at once and the link's state needs no mutex.
  BeastLink(LinkOwner& owner, socketio::Endpoint ep, ProxyChoice route, std::uint64_t attempt_id,
            Clock::time_point deadline, std::chrono::milliseconds close_wait, Strand strand)
    requires(!Tls)
      : Link(owner, std::move(ep), attempt_id, deadline, close_wait),
        route_(std::move(route)),
        resolver_(strand),
        ws_(strand),
        timer_(strand) {}
  // ctx carries the trust roots and the verify mode that the TLS stream takes over.
  BeastLink(LinkOwner& owner, socketio::Endpoint ep, ProxyChoice route, std::uint64_t attempt_id,
            Clock::time_point deadline, std::chrono::milliseconds close_wait, Strand strand, ssl::context& ctx)
    requires(Tls)
      : Link(owner, std::move(ep), attempt_id, deadline, close_wait),
        route_(std::move(route)),
        resolver_(strand),
        ws_(strand, ctx),
        timer_(strand) {}

  // Each step's handler starts the next: resolve, connect, the tunnel when there is a proxy, TLS
  // when asked for, upgrade, then the read loop. The timer is armed first so that the name lookup
  // already counts against the deadline.
  void start() override {
    arm_timer(deadline_at_);
    if (!route_.error.empty()) {
      fail(route_.error);
      return;
    }
    // Through a proxy the server's name is the proxy's to resolve.
    const std::string& host = route_.proxy ? route_.proxy->host : ep_.host;
    // Host and port must come from the same place. With a proxy, the server's own pair is used
    // only later, in the CONNECT request.
    const std::string& port = route_.proxy ? route_.proxy->port : ep_.port;
    if (route_.proxy) {
      console_line("socket.io: connecting to " + ep_.host_header + " through the proxy " + route_.proxy->shown);
      stage_ = Stage::ProxyResolve;
    } else {
      stage_ = Stage::Resolve;
    }
    // The captured self keeps the link alive until the handler has run, even if its owner lets go
    // of it meanwhile. All the asynchronous calls below follow this pattern.
    resolver_.async_resolve(host, port,
                            [self = shared(), this](beast::error_code ec, tcp::resolver::results_type r) {
                              on_resolved(ec, std::move(r));
                            });
  }

 private:
  // Works only on a link already owned by a shared_ptr, which make_shared in open() provides; a
  // constructor must not call it.
  std::shared_ptr<BeastLink> shared() { return std::static_pointer_cast<BeastLink>(shared_from_this()); }

  // Moving the expiry aborts a wait that is still pending, but not one whose handler is already
  // queued with success. The generation catches that one: a handler armed as 1 that runs after a
  // second arm sees 1 != 2 and returns.
  void arm_timer(Clock::time_point at) override {
    const auto gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared(), this, gen](beast::error_code ec) {
      if (ec || gen != timer_gen_) return;
      on_timer();
    });
  }

  // Raising the generation also silences an expiry that is already queued, which cancel() can no
  // longer reach.
  void cancel_timer() override {
    ++timer_gen_;
    timer_.cancel();
  }

  // A stage's failure; the proxy's stages name the proxy (never its login).
  std::string failure(const std::string& message) const {
    // Once the tunnel stands, stage_ moves on to Tls or Upgrade, so later failures are told as the
    // server's even when a proxy is in use.
    const bool proxy_stage = stage_ == Stage::ProxyResolve || stage_ == Stage::ProxyConnect || stage_ == Stage::Tunnel;
    if (timed_out_ || !proxy_stage) return stage_error(message);
    return std::string(stage_name(stage_)) + " " + route_.proxy->shown + ": " + message;
  }

  void on_resolved(beast::error_code ec, tcp::resolver::results_type results) {
    // Closing the socket makes pending operations complete with an error. After termination such a
    // late completion must neither report a failure nor start another step, so the handlers of the
    // connecting and reading steps begin with this test.
    if (terminated_) return;
    if (ec) {
      fail(failure(ec.message()));
      return;
    }
    stage_ = route_.proxy ? Stage::ProxyConnect : Stage::Connect;
    // Tries the resolved addresses in turn and reports an error only when none accepts. No timeout
    // is set on the stream itself; the link's timer covers all the attempts together.
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = shared(), this](beast::error_code e, const tcp::endpoint&) { on_connected(e); });
  }

  void on_connected(beast::error_code ec) {
    if (terminated_) return;
    if (ec) {
      fail(failure(ec.message()));
      return;
    }
    // Without the option small frames may be delayed, but the connection still works, so a failure
    // here does not end the link.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if (route_.proxy) {
      open_tunnel();
    } else {
      secure();
    }
  }

  // CONNECT host:port, then the proxy's answer head; after a 2xx the
  // socket carries the server's bytes, so TLS or the upgrade follow on it.
  void open_tunnel() {
    stage_ = Stage::Tunnel;
    // The request is kept in a member because asio::buffer only points at it, and the bytes must
    // stay put until the write has completed.
    tunnel_io_ = http_connect::request(HostPort{ep_.host, ep_.port}, route_.proxy->authorization);
    asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(tunnel_io_),
                      [self = shared(), this](beast::error_code ec, std::size_t) {
                        if (terminated_) return;
                        if (ec) {
                          fail(failure(ec.message()));
                          return;
                        }
                        tunnel_io_.clear();  // now the answer's buffer
                        // The read may take in more than the head: n counts the bytes through the
                        // blank line, while tunnel_io_ can hold further ones. If the buffer
                        // reaches its limit with no blank line in it, the read ends with
                        // not_found.
                        asio::async_read_until(beast::get_lowest_layer(ws_),
                                               asio::dynamic_buffer(tunnel_io_, http_connect::kMaxAnswerHead),
                                               "\r\n\r\n",
                                               [self, this](beast::error_code e, std::size_t n) { on_tunnel(e, n); });
                      });
  }

  void on_tunnel(beast::error_code ec, std::size_t head_size) {
    if (terminated_) return;
    if (ec) {
      if (ec == asio::error::not_found) {
        fail(failure("the answer to CONNECT is longer than " + std::to_string(http_connect::kMaxAnswerHead) +
                     " bytes"));
      } else if (ec == asio::error::eof) {
        fail(failure("the proxy closed the connection"));
      } else {
        fail(failure(ec.message()));
      }
      return;
    }
    // Only the head is parsed. With 120 bytes in the buffer and a head_size of 100, the other 20
    // are left for the size check below.
    const auto answer = http_connect::read_answer(std::string_view(tunnel_io_).substr(0, head_size));
    if (!answer.error.empty()) {
      fail(failure(answer.error));
      return;
    }
    // The server speaks only after the client; bytes past the head would be
    // the proxy's own, not the server's.
    if (tunnel_io_.size() > head_size) {
      // Those bytes have already left the socket, so TLS or the upgrade, which read from the
      // socket, would miss them; the link cannot go on.
      fail(failure("the proxy sent data after its answer to CONNECT"));
      return;
    }
    tunnel_io_.clear();
    secure();
  }

  // TLS to the server when the URL asks for it, then the upgrade.
  void secure() {
    // Must be if constexpr: a plain tcp_stream has no native_handle(), and the discarded branch is
    // not instantiated for it.
    if constexpr (Tls) {
      SSL* ssl = ws_.next_layer().native_handle();
      beast::error_code addr_ec;
      // Used only as a test: a host that parses as an address takes the else branch, any other
      // counts as a name.
      const auto addr = asio::ip::make_address(ep_.host, addr_ec);
      bool ok = true;
      if (addr_ec) {
        // SNI for names only; the certificate must name this host.
        ok = SSL_set_tlsext_host_name(ssl, ep_.host.c_str()) == 1 && SSL_set1_host(ssl, ep_.host.c_str()) == 1;
      } else {
        // An address is matched against the certificate's IP entries, not its DNS names, and TLS
        // does not allow literal addresses in SNI.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep_.host.c_str()) == 1;
      }
      if (!ok) {
        // Going on would mean a handshake without the host check, so the link ends before any TLS
        // byte is sent.
        fail("TLS setup failed for host " + ep_.host);
        return;
      }
      stage_ = Stage::Tls;
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [self = shared(), this](beast::error_code e) { on_tls(e); });
    } else {
      upgrade();
    }
  }

  void on_tls(beast::error_code ec) {
    if (terminated_) return;
    if (ec) {
      std::string error = "TLS handshake failed: ";
      // The handshake's own error says little about a refused certificate; the verify result holds
      // the exact reason. It is also X509_V_OK when no certificate arrived at all, and then the
      // timeout or the error code explains the failure.
      const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
      if (verify != X509_V_OK) {
        error += std::string("certificate not accepted (") + X509_verify_cert_error_string(verify) + ")";
      } else {
        error += timed_out_ ? "no answer in time" : ec.message();
      }
      fail(error);
      return;
    }
    upgrade();
  }

  void upgrade() {
    stage_ = Stage::Upgrade;
    websocket::stream_base::timeout opt{};
    // Beast's own timers are switched off so that the link's timer is the only one to end a slow
    // stage or a silent connection. Like the other options here, this must be set before the
    // handshake starts.
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    // Beast calls the decorator while it builds the upgrade request.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "corvana-linker");
    }));
    // 16 * 1024 * 1024 is 16777216 bytes. A longer message fails the read, so it reaches on_read()
    // as an error and takes the same path as a lost connection.
    ws_.read_message_max(WebsocketTransport::kMaxMessageBytes);
    ws_.async_handshake(ep_.host_header, kTarget,
                        [self = shared(), this](beast::error_code ec) { on_upgraded(ec); });
  }

  void on_upgraded(beast::error_code ec) {
    if (terminated_) return;
    if (ec) {
      fail(stage_error(ec.message()));
      return;
    }
    // Holds for all later writes: each frame goes out as a text message.
    ws_.text(true);
    stage_ = Stage::Open;
    read_next();
  }

  // Keeps one read pending at a time, as Beast requires; on_read() starts the next. A read
  // completes with a whole message, however many frames it came in.
  void read_next() {
    ws_.async_read(buffer_, [self = shared(), this](beast::error_code ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (terminated_) return;
    if (ec) {
      // The flag tells a close made through the websocket closing handshake from a connection that
      // broke.
      on_read_failed(ec == websocket::error::closed, ec.message());
      return;
    }
    if (!ws_.got_text()) {
      console_line("socket.io: dropped a binary frame (not supported)");
    } else {
      const auto data = buffer_.cdata();
      // The view points into buffer_, whose storage is contiguous, and is valid only until the
      // consume() below; whatever is needed longer has to be copied.
      on_message(std::string_view(static_cast<const char*>(data.data()), n));
    }
    // Dropped binary messages are consumed too; otherwise their bytes would stand in front of the
    // next message.
    buffer_.consume(n);
    // Handling the message may have ended the link, and then no new read may start.
    if (!terminated_) read_next();
  }

  // Which operation is pending depends on the stage, so both are stopped: the resolver for the
  // lookup, the lowest layer for everything that runs over the socket. Their handlers still run,
  // with an error.
  void close_socket() override {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  // The frame is not copied: the caller must keep it unchanged until on_written() is called, and
  // must not start another write before that. Unlike the reading handlers, this one passes its
  // result on even after termination.
  void async_write_frame(const std::string& frame) override {
    ws_.async_write(asio::buffer(frame), [self = shared(), this](beast::error_code ec, std::size_t) {
      on_written(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
    });
  }

  // Sends the close frame and waits for the peer's. Beast's timeouts are off, so a limit on that
  // wait has to come from outside this call.
  void async_close_ws() override {
    ws_.async_close(websocket::close_code::normal, [self = shared(), this](beast::error_code) {
      // The pending read ends with the close; drop the socket in any case.
      terminate();
    });
  }

  ProxyChoice route_;
  std::string tunnel_io_;  // the CONNECT request, then the proxy's answer
  tcp::resolver resolver_;
  Ws ws_;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;  // a newer arm outdates older expiries
  beast::flat_buffer buffer_;
};

}  // namespace

// Everything the links share: the TLS context, one io_context, the strand and the thread that runs
// it. Destroying ioc drops the handlers still queued, and with them the links they hold.
struct WebsocketTransport::Io {
  // A CA store that cannot be read does not throw; the reason is kept in ca_error, and plain
  // connections can still be made.
  explicit Io(const std::optional<std::string>& ca_file)
      : ssl_ctx(ssl::context::tls_client),
        strand(asio::make_strand(ioc)),
        retry_timer(strand),
        work(asio::make_work_guard(ioc)) {
    ssl_ctx.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (ca_file) {
      ssl_ctx.load_verify_file(*ca_file, ec);
      if (ec) ca_error = "cannot read the CA file " + *ca_file + ": " + ec.message();
    } else if (std::string why; !load_system_roots(ssl_ctx.native_handle(), why)) {
      ca_error = "cannot load the system CA store: " + why;
    }
    // Started after ca_error has its final value, which is why other threads can read it without a
    // lock.
    thread = std::thread([this] {
      set_current_thread_name("socketio-io");
      ioc.run();
    });
  }

  std::string ca_error;
  // The TLS context outlives every stream (declared before ioc).
  ssl::context ssl_ctx;
  asio::io_context ioc;
  Strand strand;
  asio::steady_timer retry_timer;
  // Keeps run() from returning while no link or timer is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;  // last: runs once the rest exists
};

WebsocketTransport::WebsocketTransport(std::optional<std::string> ca_file, ProxySettings proxy)
    : proxy_(std::move(proxy)), io_(std::make_unique<Io>(ca_file)) {}

WebsocketTransport::~WebsocketTransport() { stop(); }

// Runs for each link opened, so a changed system configuration can take effect at the next
// connection.
ProxySettings WebsocketTransport::proxy_for(const socketio::Endpoint& ep) const {
  // Without proxy variables, a Windows detection or configuration script
  // names the proxy for this server; the given settings apply where it finds
  // nothing.
  if (names_proxy_variables(environment_proxy())) return proxy_;
  const std::string url = std::string(ep.tls ? "https://" : "http://") + ep.host_header + "/";
  return automatic_proxy_for(url).value_or(proxy_);
}

const std::string& WebsocketTransport::ca_error() const { return io_->ca_error; }

// Never runs the task inside the call, even from the strand itself: a task posted by another
// starts after that one has returned.
void WebsocketTransport::post(std::function<void()> task) { asio::post(io_->strand, std::move(task)); }

std::shared_ptr<Link> WebsocketTransport::open(LinkOwner& owner, const socketio::Endpoint& ep,
                                               std::uint64_t attempt_id, Clock::time_point deadline,
                                               std::chrono::milliseconds close_wait) {
  // A route that cannot be used does not fail here. Its error travels in the route and start()
  // reports it, so the owner hears of it like any other failure.
  auto route = choose_proxy(proxy_for(ep), ep.tls, ep.host);
  // The URL's scheme, known only at run time, selects the template instance here.
  if (ep.tls) {
    return std::make_shared<BeastLink<true>>(owner, ep, std::move(route), attempt_id, deadline, close_wait,
                                             io_->strand, io_->ssl_ctx);
  }
  return std::make_shared<BeastLink<false>>(owner, ep, std::move(route), attempt_id, deadline, close_wait,
                                            io_->strand);
}

// There is one timer, so one retry at most: the new expiry aborts a pending wait, whose handler
// then gets an error and does not call fire.
void WebsocketTransport::start_retry(std::chrono::milliseconds delay, std::function<void()> fire) {
  io_->retry_timer.expires_after(delay);
  io_->retry_timer.async_wait([fire = std::move(fire)](beast::error_code ec) {
    if (!ec) fire();
  });
}

void WebsocketTransport::cancel_retry() { io_->retry_timer.cancel(); }

// Releasing the work guard alone would let run() go on until every open link had ended; stop()
// makes it return after the handler in progress. The joinable() test lets the destructor follow an
// explicit call. On the IO thread join() would throw, which noexcept turns into termination.
void WebsocketTransport::stop() noexcept {
  io_->work.reset();
  io_->ioc.stop();
  if (io_->thread.joinable()) io_->thread.join();
}

}  // namespace corvana::net
