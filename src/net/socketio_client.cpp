// The one translation unit that includes Boost.Beast and Asio (compile time).
#include <utility>  // before Asio: GCC 12 in C++20 mode needs it first

#include "net/socketio_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/engineio_packet.h"
#include "net/socketio_packet.h"
#include "platform/console.h"

namespace corvana::net {

const char* to_string(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::ClientRequested: return "io client disconnect";
    case DisconnectReason::ServerRequested: return "io server disconnect";
    case DisconnectReason::Lost: return "transport close";
  }
  return "unknown";
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using Strand = asio::strand<asio::io_context::executor_type>;

void log_line(const std::string& text) { console_line("socket.io: " + text); }

// Where a URL leads.
struct Endpoint {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // host:port, brackets around an IPv6 address
  std::string nsp = "/";
};

engineio::Decoded<Endpoint> parse_url(const std::string& url) {
  Endpoint ep;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return {std::nullopt, "address without a scheme: " + url};
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https" || scheme == "wss") {
    ep.tls = true;
    ep.port = "443";
  } else if (scheme == "http" || scheme == "ws") {
    ep.port = "80";
  } else {
    return {std::nullopt, "unsupported scheme: " + scheme};
  }
  std::string rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "" : rest.substr(path_at);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return {std::nullopt, "malformed address: " + url};
    ep.host = authority.substr(1, close - 1);
    bracketed = true;
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {std::nullopt, "malformed address: " + url};
      ep.port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    ep.host = authority.substr(0, colon);
    if (colon != std::string::npos) ep.port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) return {std::nullopt, "address without a host: " + url};
  if (ep.port.empty() || ep.port.size() > 5 ||
      !std::all_of(ep.port.begin(), ep.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(ep.port) == 0 || std::stoi(ep.port) > 65535) {
    return {std::nullopt, "invalid port in address: " + url};
  }
  ep.host_header = (bracketed ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  ep.nsp = path.empty() ? "/" : path;
  return {std::move(ep), {}};
}

constexpr const char* kTarget = "/socket.io/?EIO=4&transport=websocket";

// Runs tasks one at a time, in order, on its own thread.
class Dispatcher {
 public:
  Dispatcher() : thread_([this] { run(); }) { id_ = thread_.get_id(); }
  ~Dispatcher() { stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lk(m_);
      if (stopped_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  bool on_thread() const { return std::this_thread::get_id() == id_; }

  // Drops the tasks still queued; waits for the running one.
  void stop() noexcept {
    {
      std::lock_guard lk(m_);
      if (stopped_) return;
      stopped_ = true;
      tasks_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return stopped_ || !tasks_.empty(); });
      if (stopped_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log_line(std::string("handler failed: ") + e.what());
      } catch (...) {
        log_line("handler failed");
      }
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread::id id_;
  std::thread thread_;  // last: starts after the other members exist

};

// One connection attempt and, once accepted, the live connection.
struct Attempt {
  std::uint64_t id = 0;
  bool finished = false;  // accepted, failed or abandoned
  bool accepted = false;
  bool abandoned = false;  // disconnect() or destruction took it over
  std::string error;
  bool connect_handler_done = false;
  bool error_handler_done = false;
};

class LinkBase;

// What a link reports to its owner, on the IO strand.
class LinkOwner {
 public:
  virtual void link_accepted(LinkBase& link, std::string sid) = 0;
  virtual void link_failed(LinkBase& link, std::string error) = 0;
  virtual void link_event(LinkBase& link, socketio::Event event) = 0;
  virtual void link_lost(LinkBase& link, DisconnectReason reason, std::string text,
                         std::deque<std::string> unsent) = 0;
  virtual void link_gone(LinkBase& link) = 0;
  // Moves the frames waiting to be written into `out`.
  virtual void take_outgoing(std::deque<std::string>& out) = 0;

 protected:
  ~LinkOwner() = default;
};

class LinkBase : public std::enable_shared_from_this<LinkBase> {
 public:
  LinkBase(LinkOwner& owner, Endpoint ep, std::uint64_t attempt_id, Clock::time_point deadline,
           std::chrono::milliseconds close_wait)
      : owner_(owner),
        ep_(std::move(ep)),
        attempt_id_(attempt_id),
        deadline_at_(deadline),
        close_wait_(close_wait) {}
  virtual ~LinkBase() = default;
  LinkBase(const LinkBase&) = delete;
  LinkBase& operator=(const LinkBase&) = delete;

  std::uint64_t attempt_id() const { return attempt_id_; }
  bool live() const { return stage_ == Stage::Live; }

  // All of these run on the strand.
  virtual void start() = 0;
  // Writes whatever the owner has queued.
  void flush() {
    if (terminated_ || stage_ < Stage::Namespace) return;
    owner_.take_outgoing(writeq_);
    write_next();
  }
  // Sends the disconnect packet after the queued frames, then closes the
  // websocket; reports nothing more to the owner.
  void close_clean() {
    quiet_ = true;
    if (terminated_) return;
    if (stage_ != Stage::Live) {
      terminate();
      return;
    }
    owner_.take_outgoing(writeq_);
    writeq_.push_back(engineio::encode(engineio::PacketType::Message,
                                       socketio::encode({socketio::PacketType::Disconnect, ep_.nsp})));
    begin_close();
  }
  // Drops the connection at once; reports nothing more to the owner.
  void abort() {
    quiet_ = true;
    terminate();
  }

 protected:
  enum class Stage { Resolve, Connect, Tls, Upgrade, Open, Namespace, Live, Closing };

  static const char* stage_name(Stage s) {
    switch (s) {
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

  virtual void close_socket() = 0;
  virtual void async_write_frame(const std::string& frame) = 0;
  virtual void async_close_ws() = 0;

  // Arms the one timer: the handshake deadline, the ping watchdog or the
  // close limit. A newer arm outdates older expiries (timer_gen_).
  void arm(Clock::time_point at);
  virtual asio::steady_timer& timer() = 0;

  void on_timer() {
    if (terminated_) return;
    switch (stage_) {
      case Stage::Live:
        lose(DisconnectReason::Lost, "ping timeout");
        return;
      case Stage::Closing:
        terminate();
        return;
      default:
        timed_out_ = true;
        fail("no acceptance in time (" + std::string(stage_name(stage_)) + ")");
        return;
    }
  }

  // A failure before acceptance.
  void fail(const std::string& error) {
    if (terminated_) return;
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

  // The end of an accepted connection that the client did not ask for.
  void lose(DisconnectReason reason, const std::string& text) {
    if (terminated_) return;
    if (!quiet_) {
      quiet_ = true;
      owner_.link_lost(*this, reason, text, std::move(writeq_));
      writeq_.clear();
    }
    if (reason == DisconnectReason::ServerRequested) {
      begin_close();
    } else {
      terminate();
    }
  }

  void begin_close() {
    if (stage_ == Stage::Closing) return;
    stage_ = Stage::Closing;
    arm(Clock::now() + close_wait_);
    write_next();
  }

  void terminate() {
    if (terminated_) return;
    terminated_ = true;
    ++timer_gen_;
    timer().cancel();
    close_socket();
    owner_.link_gone(*this);
  }

  void write_next() {
    if (writing_ || terminated_) return;
    if (writeq_.empty()) {
      if (stage_ == Stage::Closing && !close_started_) {
        close_started_ = true;
        async_close_ws();
      }
      return;
    }
    writing_ = true;
    inflight_ = std::move(writeq_.front());
    writeq_.pop_front();
    async_write_frame(inflight_);
  }

  void on_written(beast::error_code ec) {
    writing_ = false;
    if (terminated_) return;
    if (ec) {
      fail("write failed: " + ec.message());
      return;
    }
    if (stage_ == Stage::Live || stage_ == Stage::Namespace) owner_.take_outgoing(writeq_);
    write_next();
  }

  void send_now(std::string frame, bool urgent) {
    if (urgent && !writeq_.empty()) {
      writeq_.push_front(std::move(frame));
    } else {
      writeq_.push_back(std::move(frame));
    }
    write_next();
  }

  void on_message(std::string_view text);
  void on_socketio(std::string_view text);

  LinkOwner& owner_;
  Endpoint ep_;
  std::uint64_t attempt_id_;
  Clock::time_point deadline_at_;
  std::chrono::milliseconds close_wait_;
  std::chrono::milliseconds ping_window_{45000};
  Stage stage_ = Stage::Resolve;
  std::deque<std::string> writeq_;
  std::string inflight_;
  bool writing_ = false;
  bool close_started_ = false;
  bool terminated_ = false;
  bool quiet_ = false;
  bool timed_out_ = false;
  std::uint64_t timer_gen_ = 0;
};

void LinkBase::arm(Clock::time_point at) {
  const auto gen = ++timer_gen_;
  timer().expires_at(at);
  timer().async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    self->on_timer();
  });
}

void LinkBase::on_message(std::string_view text) {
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
      ping_window_ = open.value->ping_interval + open.value->ping_timeout;
      stage_ = Stage::Namespace;
      send_now(engineio::encode(T::Message, socketio::encode({socketio::PacketType::Connect, ep_.nsp})),
               false);
      return;
    }
    case T::Ping:
      send_now(engineio::encode(T::Pong), true);
      if (stage_ == Stage::Live) arm(Clock::now() + ping_window_);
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

void LinkBase::on_socketio(std::string_view text) {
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
      if (sid.empty()) {
        fail("the server accepted without a session id");
        return;
      }
      stage_ = Stage::Live;
      arm(Clock::now() + ping_window_);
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

// The websocket over TCP, or over TLS over TCP.
template <bool Tls>
class Link final : public LinkBase {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Ws = websocket::stream<Next>;

 public:
  Link(LinkOwner& owner, Endpoint ep, std::uint64_t attempt_id, Clock::time_point deadline,
       std::chrono::milliseconds close_wait, Strand strand)
    requires(!Tls)
      : LinkBase(owner, std::move(ep), attempt_id, deadline, close_wait),
        resolver_(strand),
        ws_(strand),
        timer_(strand) {}
  Link(LinkOwner& owner, Endpoint ep, std::uint64_t attempt_id, Clock::time_point deadline,
       std::chrono::milliseconds close_wait, Strand strand, ssl::context& ctx)
    requires(Tls)
      : LinkBase(owner, std::move(ep), attempt_id, deadline, close_wait),
        resolver_(strand),
        ws_(strand, ctx),
        timer_(strand) {}

  void start() override {
    arm(deadline_at_);
    stage_ = Stage::Resolve;
    resolver_.async_resolve(ep_.host, ep_.port,
                            [self = shared(), this](beast::error_code ec, tcp::resolver::results_type r) {
                              on_resolved(ec, std::move(r));
                            });
  }

 private:
  std::shared_ptr<Link> shared() { return std::static_pointer_cast<Link>(shared_from_this()); }

  asio::steady_timer& timer() override { return timer_; }

  std::string stage_error(beast::error_code ec) {
    if (timed_out_) return std::string("no acceptance in time (") + stage_name(stage_) + ")";
    return std::string(stage_name(stage_)) + ": " + ec.message();
  }

  void on_resolved(beast::error_code ec, tcp::resolver::results_type results) {
    if (terminated_) return;
    if (ec) {
      fail(stage_error(ec));
      return;
    }
    stage_ = Stage::Connect;
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = shared(), this](beast::error_code e, const tcp::endpoint&) { on_connected(e); });
  }

  void on_connected(beast::error_code ec) {
    if (terminated_) return;
    if (ec) {
      fail(stage_error(ec));
      return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (Tls) {
      SSL* ssl = ws_.next_layer().native_handle();
      beast::error_code addr_ec;
      const auto addr = asio::ip::make_address(ep_.host, addr_ec);
      bool ok = true;
      if (addr_ec) {
        // SNI for names only; the certificate must name this host.
        ok = SSL_set_tlsext_host_name(ssl, ep_.host.c_str()) == 1 && SSL_set1_host(ssl, ep_.host.c_str()) == 1;
      } else {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep_.host.c_str()) == 1;
      }
      if (!ok) {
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
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "corvana-linker");
    }));
    ws_.async_handshake(ep_.host_header, kTarget,
                        [self = shared(), this](beast::error_code ec) { on_upgraded(ec); });
  }

  void on_upgraded(beast::error_code ec) {
    if (terminated_) return;
    if (ec) {
      fail(stage_error(ec));
      return;
    }
    ws_.text(true);
    stage_ = Stage::Open;
    read_next();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared(), this](beast::error_code ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (terminated_) return;
    if (ec) {
      if (stage_ == Stage::Closing) {
        terminate();
      } else if (stage_ == Stage::Live) {
        lose(DisconnectReason::Lost, ec == websocket::error::closed ? "transport close"
                                                                     : "transport error: " + ec.message());
      } else {
        fail(stage_error(ec));
      }
      return;
    }
    if (!ws_.got_text()) {
      log_line("dropped a binary frame (not supported)");
    } else {
      const auto data = buffer_.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), n);
      on_message(text);
    }
    buffer_.consume(n);
    if (!terminated_) read_next();
  }

  void close_socket() override {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  void async_write_frame(const std::string& frame) override {
    ws_.async_write(asio::buffer(frame),
                    [self = shared(), this](beast::error_code ec, std::size_t) { on_written(ec); });
  }

  void async_close_ws() override {
    ws_.async_close(websocket::close_code::normal, [self = shared(), this](beast::error_code) {
      // The pending read ends with the close; drop the socket in any case.
      terminate();
    });
  }

  tcp::resolver resolver_;
  Ws ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
};

}  // namespace

// ---------------------------------------------------------------------------

class SocketIoClient::Impl final : public LinkOwner {
 public:
  Impl(std::optional<std::string> ca_file, SocketIoTuning tuning)
      : tuning_(tuning),
        ssl_ctx_(ssl::context::tls_client),
        strand_(asio::make_strand(ioc_)),
        backoff_timer_(strand_),
        work_(asio::make_work_guard(ioc_)),
        rng_(std::random_device{}()) {
    ssl_ctx_.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (ca_file) {
      ssl_ctx_.load_verify_file(*ca_file, ec);
      if (ec) ca_error_ = "cannot read the CA file " + *ca_file + ": " + ec.message();
    } else {
      ssl_ctx_.set_default_verify_paths(ec);
      if (ec) ca_error_ = "cannot load the system CA store: " + ec.message();
    }
    io_thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Impl() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
      user_closed_ = true;
      reconnecting_ = false;
      if (attempt_) abandon_locked(*attempt_);
    }
    cv_.notify_all();
    asio::post(strand_, [this] {
      backoff_timer_.cancel();
      if (auto link = link_) link->close_clean();
    });
    {
      std::unique_lock lk(m_);
      cv_.wait_for(lk, tuning_.close_wait + std::chrono::milliseconds(200), [this] { return live_links_ == 0; });
    }
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    dispatch_.stop();
  }

  // ---- handlers ----
  bool on(const std::string& event, EventHandler h) {
    if (event == "connect" || event == "disconnect" || event == "connect_error") return false;
    std::lock_guard lk(handlers_m_);
    handlers_[event] = std::make_shared<const EventHandler>(std::move(h));
    return true;
  }
  void on_connect(ConnectHandler h) {
    std::lock_guard lk(handlers_m_);
    on_connect_ = std::make_shared<const ConnectHandler>(std::move(h));
  }
  void on_disconnect(DisconnectHandler h) {
    std::lock_guard lk(handlers_m_);
    on_disconnect_ = std::make_shared<const DisconnectHandler>(std::move(h));
  }
  void on_connect_error(ConnectErrorHandler h) {
    std::lock_guard lk(handlers_m_);
    on_connect_error_ = std::make_shared<const ConnectErrorHandler>(std::move(h));
  }

  // ---- connect ----
  bool connect(const std::string& url, std::chrono::milliseconds wait) {
    const bool on_dispatch = dispatch_.on_thread();
    auto ep = parse_url(url);
    if (!ep) {
      auto a = std::make_shared<Attempt>();
      a->finished = true;
      a->error = ep.error;
      report_failure(a, on_dispatch);
      return false;
    }
    std::shared_ptr<Attempt> a;
    {
      std::unique_lock lk(m_);
      if (stopping_) return false;
      if (on_dispatch && user_closed_) {
        log_line("connect refused: the client was disconnected on purpose");
        return false;
      }
      if (!on_dispatch) user_closed_ = false;
      last_ep_ = *ep.value;
      last_wait_ = wait;
      if (phase_ == Phase::Connected) {
        a = attempt_;
        lk.unlock();
        rerun_connect_handler(on_dispatch);
        return true;
      }
      if (phase_ == Phase::Connecting) {
        a = attempt_;  // join the attempt under way
      } else {
        a = start_attempt_locked(*ep.value, wait);
      }
    }
    return finish_attempt(a, wait, on_dispatch);
  }

  // ---- emit ----
  bool emit(const std::string& event, const Json* arg) {
    std::string frame = "4" + socketio::encode_event(event, arg, "/");
    const bool on_dispatch = dispatch_.on_thread();
    std::lock_guard lk(m_);
    if (stopping_) return false;
    if (nsp_ != "/") frame.insert(2, nsp_ + ",");
    if (phase_ == Phase::Connected && (!holding_ || (on_dispatch && in_connect_handler_))) {
      outq_.push_back(std::move(frame));
      kick_locked();
      return true;
    }
    if (holding_ && !hold_failed_ && (phase_ == Phase::Connected || reconnecting_)) {
      if ((phase_ != Phase::Connected && Clock::now() - loss_time_ > tuning_.hold_window) ||
          held_.size() >= tuning_.hold_limit) {
        fail_hold_locked();
        return false;
      }
      held_.push_back(std::move(frame));
      return true;
    }
    return false;
  }

  // ---- disconnect ----
  // stay_down: connect() calls from handlers are refused afterwards.
  void disconnect(bool stay_down) {
    const bool on_dispatch = dispatch_.on_thread();
    bool was_connected = false;
    {
      std::lock_guard lk(m_);
      user_closed_ = stay_down;
      reconnecting_ = false;
      drop_held_locked();
      holding_ = false;
      was_connected = phase_ == Phase::Connected;
      phase_ = Phase::Idle;
      sid_.reset();
      if (attempt_) abandon_locked(*attempt_);
    }
    cv_.notify_all();
    asio::post(strand_, [this] {
      backoff_timer_.cancel();
      if (auto link = std::exchange(link_, nullptr)) link->close_clean();
    });
    if (!was_connected) return;
    if (on_dispatch) {
      run_disconnect_handler(DisconnectReason::ClientRequested);
      return;
    }
    auto done = std::make_shared<bool>(false);
    dispatch_.post([this, done] {
      run_disconnect_handler(DisconnectReason::ClientRequested);
      {
        std::lock_guard lk(m_);
        *done = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return *done || stopping_; });
  }

  std::optional<std::string> sid() const {
    std::lock_guard lk(m_);
    return sid_;
  }
  bool connected() const {
    std::lock_guard lk(m_);
    return phase_ == Phase::Connected;
  }
  std::uint64_t dropped_emits() const {
    std::lock_guard lk(m_);
    return dropped_;
  }

  // ---- LinkOwner (IO strand) ----
  void link_accepted(LinkBase& link, std::string sid) override {
    std::shared_ptr<Attempt> a;
    {
      std::lock_guard lk(m_);
      if (!is_current_locked(link)) return;
      a = attempt_;
      a->finished = true;
      a->accepted = true;
      phase_ = Phase::Connected;
      sid_ = std::move(sid);
      reconnecting_ = false;
      backoff_next_ = tuning_.backoff_initial;
      if (holding_ && (hold_failed_ || Clock::now() - loss_time_ > tuning_.hold_window)) drop_held_locked();
      if (held_.empty()) holding_ = false;
      hold_failed_ = false;
    }
    cv_.notify_all();
    // Queued ahead of every event of this connection.
    dispatch_.post([this, a] { run_connect_handler_once(a); });
  }

  void link_failed(LinkBase& link, std::string error) override {
    std::shared_ptr<Attempt> a;
    {
      std::lock_guard lk(m_);
      if (!is_current_locked(link)) return;
      a = attempt_;
      a->finished = true;
      a->error = std::move(error);
      phase_ = Phase::Idle;
    }
    cv_.notify_all();
    dispatch_.post([this, a] { run_connect_error_once(a); });
  }

  void link_event(LinkBase& link, socketio::Event event) override {
    {
      std::lock_guard lk(m_);
      if (!is_current_locked(link)) return;
    }
    if (event.args.size() > 1) {
      log_line("event \"" + event.name + "\" carried " + std::to_string(event.args.size()) +
               " arguments; the first is used");
    }
    dispatch_.post([this, ev = std::move(event)]() mutable {
      std::shared_ptr<const EventHandler> h;
      {
        std::lock_guard lk(handlers_m_);
        if (auto it = handlers_.find(ev.name); it != handlers_.end()) h = it->second;
      }
      if (!h) return;
      std::optional<Json> arg;
      if (!ev.args.empty()) arg = std::move(ev.args.front());
      (*h)(arg);
    });
  }

  void link_lost(LinkBase& link, DisconnectReason reason, std::string text,
                 std::deque<std::string> unsent) override {
    {
      std::lock_guard lk(m_);
      if (!is_current_locked(link)) return;
      log_line("connection ended: " + text);
      phase_ = Phase::Idle;
      sid_.reset();
      // Frames not yet written, oldest first: the link's, then the client's.
      for (auto& f : outq_) unsent.push_back(std::move(f));
      outq_.clear();
      if (reason == DisconnectReason::Lost && !user_closed_ && !stopping_) {
        reconnecting_ = true;
        if (!holding_) {
          holding_ = true;
          hold_failed_ = false;
          loss_time_ = Clock::now();
        }
        for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) held_.push_front(std::move(*it));
        if (held_.size() > tuning_.hold_limit) fail_hold_locked();
        backoff_next_ = tuning_.backoff_initial;
      } else {
        dropped_ += unsent.size();
        reconnecting_ = false;
        drop_held_locked();
        holding_ = false;
      }
    }
    dispatch_.post([this, reason] {
      run_disconnect_handler(reason);
      std::lock_guard lk(m_);
      if (reason == DisconnectReason::Lost) schedule_reconnect_locked();
    });
  }

  void link_gone(LinkBase& link) override {
    {
      std::lock_guard lk(m_);
      if (live_links_ > 0) --live_links_;
    }
    if (link_.get() == &link) link_.reset();
    cv_.notify_all();
  }

  void take_outgoing(std::deque<std::string>& out) override {
    std::lock_guard lk(m_);
    for (auto& f : outq_) out.push_back(std::move(f));
    outq_.clear();
  }

 private:
  enum class Phase { Idle, Connecting, Connected };

  bool is_current_locked(const LinkBase& link) const {
    return attempt_ && attempt_->id == link.attempt_id() && !attempt_->abandoned && !stopping_;
  }

  void abandon_locked(Attempt& a) {
    a.abandoned = true;
    if (!a.finished) {
      a.finished = true;
      a.error = "the connection attempt was cancelled";
    }
  }

  std::shared_ptr<Attempt> start_attempt_locked(const Endpoint& ep, std::chrono::milliseconds wait) {
    auto a = std::make_shared<Attempt>();
    a->id = ++attempt_seq_;
    attempt_ = a;
    phase_ = Phase::Connecting;
    nsp_ = ep.nsp;
    if (ep.tls && !ca_error_.empty()) {
      a->finished = true;
      a->error = ca_error_;
      phase_ = Phase::Idle;
      return a;
    }
    ++live_links_;
    const auto deadline = Clock::now() + wait;
    asio::post(strand_, [this, ep, a, deadline] {
      if (auto old = std::exchange(link_, nullptr)) old->abort();
      std::shared_ptr<LinkBase> link;
      if (ep.tls) {
        link = std::make_shared<Link<true>>(*this, ep, a->id, deadline, tuning_.close_wait, strand_, ssl_ctx_);
      } else {
        link = std::make_shared<Link<false>>(*this, ep, a->id, deadline, tuning_.close_wait, strand_);
      }
      link_ = link;
      link->start();
    });
    return a;
  }

  // Waits for the attempt and runs the handler its outcome calls for.
  bool finish_attempt(const std::shared_ptr<Attempt>& a, std::chrono::milliseconds wait, bool on_dispatch) {
    bool accepted = false;
    {
      std::unique_lock lk(m_);
      // The link keeps its own deadline; this bound only guards against a
      // stuck IO thread.
      const auto limit = Clock::now() + wait + std::chrono::seconds(2);
      if (!cv_.wait_until(lk, limit, [&] { return a->finished || stopping_; })) {
        abandon_locked(*a);
        if (attempt_ == a) phase_ = Phase::Idle;
        a->error = "no acceptance in time";
      }
      if (stopping_) return false;
      accepted = a->accepted && !a->abandoned;
      if (!accepted && a->abandoned && user_closed_) {
        // disconnect() cut the attempt short: nothing failed.
        a->error_handler_done = true;
        return false;
      }
    }
    if (accepted) {
      if (on_dispatch) {
        run_connect_handler_once(a);
      } else {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return a->connect_handler_done || stopping_; });
      }
      return true;
    }
    report_failure(a, on_dispatch);
    return false;
  }

  void report_failure(const std::shared_ptr<Attempt>& a, bool on_dispatch) {
    if (on_dispatch) {
      run_connect_error_once(a);
      return;
    }
    dispatch_.post([this, a] { run_connect_error_once(a); });
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return a->error_handler_done || stopping_; });
  }

  void run_connect_handler_once(const std::shared_ptr<Attempt>& a) {
    {
      std::lock_guard lk(m_);
      if (a->connect_handler_done) return;
      in_connect_handler_ = true;
    }
    std::shared_ptr<const ConnectHandler> h;
    {
      std::lock_guard lk(handlers_m_);
      h = on_connect_;
    }
    try {
      if (h) (*h)();
    } catch (...) {
      log_line("the connect handler failed");
    }
    {
      std::lock_guard lk(m_);
      in_connect_handler_ = false;
      a->connect_handler_done = true;
      // Emits held through the loss follow the handler's own.
      if (attempt_ == a && phase_ == Phase::Connected && holding_) {
        for (auto& f : held_) outq_.push_back(std::move(f));
        held_.clear();
        holding_ = false;
        kick_locked();
      }
    }
    cv_.notify_all();
  }

  void rerun_connect_handler(bool on_dispatch) {
    if (on_dispatch) {
      run_handler_safely([this] { call_connect_handler(); });
      return;
    }
    auto done = std::make_shared<bool>(false);
    dispatch_.post([this, done] {
      run_handler_safely([this] { call_connect_handler(); });
      {
        std::lock_guard lk(m_);
        *done = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return *done || stopping_; });
  }

  void call_connect_handler() {
    std::shared_ptr<const ConnectHandler> h;
    {
      std::lock_guard lk(handlers_m_);
      h = on_connect_;
    }
    if (h) (*h)();
  }

  void run_connect_error_once(const std::shared_ptr<Attempt>& a) {
    {
      std::lock_guard lk(m_);
      if (a->error_handler_done) return;
    }
    log_line("connection failed: " + a->error);
    std::shared_ptr<const ConnectErrorHandler> h;
    {
      std::lock_guard lk(handlers_m_);
      h = on_connect_error_;
    }
    run_handler_safely([&] {
      if (h) (*h)(a->error);
    });
    {
      std::lock_guard lk(m_);
      a->error_handler_done = true;
    }
    cv_.notify_all();
  }

  void run_disconnect_handler(DisconnectReason reason) {
    std::shared_ptr<const DisconnectHandler> h;
    {
      std::lock_guard lk(handlers_m_);
      h = on_disconnect_;
    }
    run_handler_safely([&] {
      if (h) (*h)(reason);
    });
  }

  template <typename F>
  static void run_handler_safely(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_line(std::string("handler failed: ") + e.what());
    } catch (...) {
      log_line("handler failed");
    }
  }

  // ---- reconnection ----
  void schedule_reconnect_locked() {
    if (!reconnecting_ || user_closed_ || stopping_ || phase_ != Phase::Idle) return;
    std::uniform_real_distribution<double> spread(-tuning_.backoff_jitter, tuning_.backoff_jitter);
    const auto base = backoff_next_;
    const auto delay = std::chrono::milliseconds(
        std::max<long long>(1, static_cast<long long>(static_cast<double>(base.count()) * (1.0 + spread(rng_)))));
    backoff_next_ = std::min(base * 2, tuning_.backoff_max);
    asio::post(strand_, [this, delay] {
      backoff_timer_.expires_after(delay);
      backoff_timer_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        dispatch_.post([this] { reconnect_attempt(); });
      });
    });
  }

  // Runs on the dispatch thread, so it never races a handler.
  void reconnect_attempt() {
    std::shared_ptr<Attempt> a;
    std::chrono::milliseconds wait{};
    {
      std::lock_guard lk(m_);
      if (!reconnecting_ || user_closed_ || stopping_ || phase_ != Phase::Idle) return;
      wait = last_wait_;
      a = start_attempt_locked(last_ep_, wait);
    }
    if (!finish_attempt(a, wait, /*on_dispatch=*/true)) {
      std::lock_guard lk(m_);
      schedule_reconnect_locked();
    }
  }

  // ---- held emits ----
  void drop_held_locked() {
    dropped_ += held_.size();
    held_.clear();
  }
  void fail_hold_locked() {
    drop_held_locked();
    hold_failed_ = true;
  }

  void kick_locked() {
    if (drain_posted_) return;
    drain_posted_ = true;
    asio::post(strand_, [this] {
      {
        std::lock_guard lk(m_);
        drain_posted_ = false;
      }
      if (auto link = link_; link && link->live()) link->flush();
    });
  }

  const SocketIoTuning tuning_;
  std::string ca_error_;

  // Handlers.
  std::mutex handlers_m_;
  std::unordered_map<std::string, std::shared_ptr<const EventHandler>> handlers_;
  std::shared_ptr<const ConnectHandler> on_connect_;
  std::shared_ptr<const DisconnectHandler> on_disconnect_;
  std::shared_ptr<const ConnectErrorHandler> on_connect_error_;

  // Connection state, guarded by m_.
  mutable std::mutex m_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Idle;
  std::shared_ptr<Attempt> attempt_;
  std::uint64_t attempt_seq_ = 0;
  std::optional<std::string> sid_;
  std::string nsp_ = "/";
  Endpoint last_ep_;
  std::chrono::milliseconds last_wait_{2000};
  bool user_closed_ = false;
  bool reconnecting_ = false;
  bool stopping_ = false;
  bool in_connect_handler_ = false;
  std::chrono::milliseconds backoff_next_{tuning_.backoff_initial};
  // Emits.
  std::vector<std::string> outq_;
  bool drain_posted_ = false;
  bool holding_ = false;
  bool hold_failed_ = false;
  Clock::time_point loss_time_{};
  std::deque<std::string> held_;
  std::uint64_t dropped_ = 0;
  std::size_t live_links_ = 0;

  // IO. The TLS context outlives every stream (declared before ioc_).
  ssl::context ssl_ctx_;
  asio::io_context ioc_;
  Strand strand_;
  asio::steady_timer backoff_timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<LinkBase> link_;  // strand only
  std::mt19937 rng_;
  std::thread io_thread_;
  Dispatcher dispatch_;
};

// ---------------------------------------------------------------------------

SocketIoClient::SocketIoClient(std::optional<std::string> ca_file, SocketIoTuning tuning)
    : impl_(std::make_unique<Impl>(std::move(ca_file), tuning)) {}

SocketIoClient::~SocketIoClient() = default;

bool SocketIoClient::on(const std::string& event, EventHandler handler) {
  return impl_->on(event, std::move(handler));
}
void SocketIoClient::on_connect(ConnectHandler handler) { impl_->on_connect(std::move(handler)); }
void SocketIoClient::on_disconnect(DisconnectHandler handler) { impl_->on_disconnect(std::move(handler)); }
void SocketIoClient::on_connect_error(ConnectErrorHandler handler) {
  impl_->on_connect_error(std::move(handler));
}
bool SocketIoClient::connect(const std::string& url, std::chrono::milliseconds wait) {
  return impl_->connect(url, wait);
}
bool SocketIoClient::emit(const std::string& event, const Json& arg) { return impl_->emit(event, &arg); }
bool SocketIoClient::emit(const std::string& event) { return impl_->emit(event, nullptr); }
void SocketIoClient::disconnect() { impl_->disconnect(/*stay_down=*/true); }
void SocketIoClient::close_to_reconnect() { impl_->disconnect(/*stay_down=*/false); }
std::optional<std::string> SocketIoClient::sid() const { return impl_->sid(); }
bool SocketIoClient::connected() const { return impl_->connected(); }
std::uint64_t SocketIoClient::dropped_emits() const { return impl_->dropped_emits(); }

}  // namespace corvana::net
