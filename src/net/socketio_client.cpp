// The client: connection phases, handlers and their threads, wired to the
// websocket transport (IO thread), the protocol links it opens and the
// reconnect policy.
#include "net/socketio_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/engineio_packet.h"
#include "net/reconnect_policy.h"
#include "net/serial_executor.h"
#include "net/socketio_link.h"
#include "net/socketio_packet.h"
#include "net/socketio_url.h"
#include "net/websocket_transport.h"
#include "platform/console.h"

namespace corvana::net {

const char* to_string(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::ClientRequested: return "io client disconnect";
    case DisconnectReason::ServerRequested: return "io server disconnect";
    case DisconnectReason::Lost: return "transport close";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

void log_line(const std::string& text) { console_line("socket.io: " + text); }

// One connection attempt and, once accepted, the live connection.
struct Attempt {
  // Compared with Link::attempt_id() to ignore callbacks from replaced links. Real attempts count
  // from 1; the one connect() makes for an unparsable URL keeps 0 and never opens a link.
  std::uint64_t id = 0;
  bool finished = false;  // accepted, failed or abandoned
  bool accepted = false;
  bool abandoned = false;  // disconnect() or destruction took it over
  std::string error;
  // Each flag is set under m_ once its handler has returned. It releases a connect() waiting on
  // another thread and stops a second queued task from running the handler again.
  bool connect_handler_done = false;
  bool error_handler_done = false;
};

// An event as the Engine.IO frame that carries it on namespace `nsp`.
std::string event_frame(const std::string& event, const Json* arg, const std::string& nsp) {
  return engineio::encode(engineio::PacketType::Message, socketio::encode_event(event, arg, nsp));
}

}  // namespace

// Callers change the state under m_ and post work to the IO thread. The link's callbacks come back
// there, update the state and post handlers to the dispatch thread. Handlers run with neither m_
// nor handlers_m_ held, so they may call back into the client. link_ has no lock because only IO
// tasks touch it.
class SocketIoClient::Impl final : public LinkOwner {
 public:
  Impl(std::optional<std::string> ca_file, SocketIoTuning tuning, ProxySettings proxy)
      : tuning_(tuning),
        backoff_(tuning.backoff_initial, tuning.backoff_max, tuning.backoff_jitter),
        hold_(tuning.hold_window, tuning.hold_limit),
        transport_(std::move(ca_file), std::move(proxy)) {}

  ~Impl() {
    {
      std::lock_guard lk(m_);
      // Every wait for a handler or an attempt also checks stopping_, and is_current_locked()
      // rejects link callbacks from here on, so no new handler task comes from a link.
      stopping_ = true;
      user_closed_ = true;
      reconnecting_ = false;
      if (attempt_) abandon_locked(*attempt_);
    }
    cv_.notify_all();
    transport_.post([this] {
      transport_.cancel_retry();
      // The local copy keeps the link alive should link_gone() reset link_ during the call.
      if (auto link = link_) link->close_clean();
    });
    {
      std::unique_lock lk(m_);
      // Gives the clean close time to finish: with the default close_wait, at most 1000 + 200 =
      // 1200 ms. The transport is stopped afterwards even if links remain.
      cv_.wait_for(lk, tuning_.close_wait + std::chrono::milliseconds(200), [this] { return live_links_ == 0; });
    }
    transport_.stop();
    dispatch_.stop();
  }

  // ---- handlers ----
  bool on(const std::string& event, EventHandler h) {
    if (event == "connect" || event == "disconnect" || event == "connect_error") return false;
    std::lock_guard lk(handlers_m_);
    // Stored behind a shared_ptr so that a dispatch task can copy the pointer under handlers_m_
    // and call it unlocked. Replacing a handler while it runs then does not destroy it.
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
  bool connect(const std::string& url, std::chrono::milliseconds wait, const std::stop_token& stop) {
    // Decides how handlers are run. On the dispatch thread they must run inline, because waiting
    // there for a posted task would block the only thread able to run it.
    const bool on_dispatch = dispatch_.on_thread();
    auto ep = socketio::parse_url(url);
    if (!ep) {
      // This attempt never becomes attempt_, so a bad URL is reported like any other failure but
      // leaves an existing connection and phase_ untouched.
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
      // A handler cannot undo a deliberate disconnect(). A connect() from another thread clears
      // the flag below, which also allows automatic retries again.
      if (on_dispatch && user_closed_) {
        lk.unlock();  // no console write under the client's lock
        log_line("connect refused: the client was disconnected on purpose");
        return false;
      }
      if (!on_dispatch) user_closed_ = false;
      // reconnect_attempt() reuses the endpoint and the wait for its retries.
      last_ep_ = *ep.value;
      last_wait_ = wait;
      if (phase_ == Phase::Connected) {
        a = attempt_;
        lk.unlock();
        rerun_connect_handler(on_dispatch);
        return true;
      }
      if (phase_ == Phase::Connecting) {
        // A joining caller shares the endpoint and deadline of the running attempt; its own wait
        // only limits how long it blocks in finish_attempt().
        a = attempt_;  // join the attempt under way
      } else {
        a = start_attempt_locked(*ep.value, wait);
      }
    }
    return finish_attempt(a, wait, on_dispatch, stop);
  }

  // ---- emit ----
  bool emit(const std::string& event, const Json* arg) {
    const bool on_dispatch = dispatch_.on_thread();
    // Encoded outside the lock (payloads can be large); encoded again in the
    // rare case that a connect to another namespace came in between.
    std::string nsp;
    {
      std::lock_guard lk(m_);
      nsp = nsp_;
    }
    std::string frame = event_frame(event, arg, nsp);
    {
      std::lock_guard lk(m_);
      if (stopping_) return false;
      if (nsp_ != nsp) frame = event_frame(event, arg, nsp_);
      // While a hold is active, even a connected client queues new emits behind the held ones so
      // they cannot overtake them. The exception is the connect handler's own emits, which go
      // straight to outq_ and are therefore sent first.
      if (phase_ != Phase::Connected || (hold_.active() && !(on_dispatch && in_connect_handler_))) {
        // Holding needs a connection that is back up or an automatic reconnection under way;
        // otherwise nothing would later release the frame, and the caller gets false.
        if (hold_.active() && (phase_ == Phase::Connected || reconnecting_)) {
          return hold_.hold(std::move(frame), phase_ == Phase::Connected, Clock::now());
        }
        return false;
      }
      outq_.push_back(std::move(frame));
      // Frames queued before a pending flush runs share it, so a burst of emits posts a single IO
      // task.
      if (!claim_flush_locked()) return true;
    }
    post_flush();
    return true;
  }

  // ---- disconnect ----
  // stay_down: connect() calls from handlers are refused afterwards.
  void disconnect(bool stay_down) {
    const bool on_dispatch = dispatch_.on_thread();
    bool was_connected = false;
    {
      std::lock_guard lk(m_);
      user_closed_ = stay_down;
      // Cleared together with the hold, so a retry task already queued on the dispatch thread
      // finds nothing to do.
      reconnecting_ = false;
      hold_.end();
      was_connected = phase_ == Phase::Connected;
      phase_ = Phase::Idle;
      sid_.reset();
      // From here on the link's callbacks fail is_current_locked(), so link_lost() cannot run the
      // disconnect handler a second time.
      if (attempt_) abandon_locked(*attempt_);
    }
    cv_.notify_all();
    transport_.post([this] {
      transport_.cancel_retry();
      // Emptying link_ first keeps the IO task of a following connect() from aborting this link in
      // the middle of its clean close.
      if (auto link = std::exchange(link_, nullptr)) link->close_clean();
    });
    if (!was_connected) return;
    if (on_dispatch) {
      run_disconnect_handler(DisconnectReason::ClientRequested);
      return;
    }
    // Shared with the task rather than kept on the stack, because the wait below can also end
    // through stopping_ before the task has run.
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
    return hold_.dropped();
  }

  // ---- LinkOwner (IO strand) ----
  void link_accepted(Link& link, std::string sid) override {
    std::shared_ptr<Attempt> a;
    {
      std::lock_guard lk(m_);
      // A callback can arrive after disconnect() or a newer attempt took over; acting on it would
      // overwrite the newer state.
      if (!is_current_locked(link)) return;
      a = attempt_;
      a->finished = true;
      a->accepted = true;
      phase_ = Phase::Connected;
      sid_ = std::move(sid);
      reconnecting_ = false;
      backoff_.reset();
      // Drops frames held past the window. The rest stay held until run_connect_handler_once()
      // releases them after the handler.
      hold_.accepted(Clock::now());
    }
    cv_.notify_all();
    // Queued ahead of every event of this connection.
    dispatch_.post([this, a] { run_connect_handler_once(a); });
  }

  void link_failed(Link& link, std::string error) override {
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
    // If finish_attempt() has already reported this failure on the dispatch thread, the task finds
    // error_handler_done set and does nothing. Retries are scheduled by reconnect_attempt(), not
    // here.
    dispatch_.post([this, a] { run_connect_error_once(a); });
  }

  void link_event(Link& link, socketio::Event event) override {
    {
      std::lock_guard lk(m_);
      if (!is_current_locked(link)) return;
    }
    if (event.args.size() > 1) {
      log_line("event \"" + event.name + "\" carried " + std::to_string(event.args.size()) +
               " arguments; the first is used");
    }
    // The handler is looked up when the task runs, so one registered while the event was queued
    // still receives it. An event without a handler is ignored, and an exception is caught by the
    // executor.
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

  void link_lost(Link& link, DisconnectReason reason, std::string text,
                 std::deque<std::string> unsent) override {
    {
      std::lock_guard lk(m_);
      if (!is_current_locked(link)) return;
      phase_ = Phase::Idle;
      sid_.reset();
      // Frames not yet written, oldest first: the link's, then the client's.
      for (auto& f : outq_) unsent.push_back(std::move(f));
      outq_.clear();
      // Only an unrequested loss leads to retries. When the server ends the connection, unsent and
      // held frames alike are counted as dropped.
      if (reason == DisconnectReason::Lost && !user_closed_ && !stopping_) {
        reconnecting_ = true;
        // Frames may still be held from an earlier loss if the connect handler had not finished.
        // start() then puts these in front and keeps the earlier loss time.
        hold_.start(std::move(unsent), Clock::now());
        backoff_.reset();
      } else {
        hold_.count_dropped(unsent.size());
        reconnecting_ = false;
        hold_.end();
      }
    }
    log_line("connection ended: " + text);
    dispatch_.post([this, reason] {
      // Scheduling follows the handler because the handler may itself connect or disconnect.
      // schedule_reconnect_locked() sees that in phase_ and reconnecting_ and then starts no
      // retry.
      run_disconnect_handler(reason);
      std::lock_guard lk(m_);
      if (reason == DisconnectReason::Lost) schedule_reconnect_locked();
    });
  }

  void link_gone(Link& link) override {
    {
      std::lock_guard lk(m_);
      // Counted without the is_current_locked() check, since the destructor waits for abandoned
      // and replaced links too.
      if (live_links_ > 0) --live_links_;
    }
    // An old link can finish after its successor was stored, so link_ is cleared only if it still
    // holds this one.
    if (link_.get() == &link) link_.reset();
    cv_.notify_all();
  }

  void take_outgoing(std::deque<std::string>& out) override {
    std::lock_guard lk(m_);
    // Appends, so frames already in out stay ahead of the newer ones.
    for (auto& f : outq_) out.push_back(std::move(f));
    outq_.clear();
  }

 private:
  enum class Phase { Idle, Connecting, Connected };

  // The attempt remains current after acceptance, so this one check covers the handshake as well
  // as later events and losses.
  bool is_current_locked(const Link& link) const {
    return attempt_ && attempt_->id == link.attempt_id() && !attempt_->abandoned && !stopping_;
  }

  // An attempt that already finished keeps its result and is only marked. One still pending is
  // finished with an error, so a caller waiting in finish_attempt() sees it end.
  void abandon_locked(Attempt& a) {
    a.abandoned = true;
    if (!a.finished) {
      a.finished = true;
      a.error = "the connection attempt was cancelled";
    }
  }

  std::shared_ptr<Attempt> start_attempt_locked(const socketio::Endpoint& ep, std::chrono::milliseconds wait) {
    auto a = std::make_shared<Attempt>();
    a->id = ++attempt_seq_;
    attempt_ = a;
    phase_ = Phase::Connecting;
    nsp_ = ep.nsp;
    // The attempt is returned already finished and no link is opened, so finish_attempt() reports
    // the error without waiting.
    if (ep.tls && !transport_.ca_error().empty()) {
      a->finished = true;
      a->error = transport_.ca_error();
      phase_ = Phase::Idle;
      return a;
    }
    // Raised before the task is posted, so the destructor cannot see zero while an open is still
    // queued.
    ++live_links_;
    // Fixed now rather than in the task, so time spent queued on the IO thread counts against the
    // wait.
    const auto deadline = Clock::now() + wait;
    transport_.post([this, ep, a, deadline] {
      if (auto old = std::exchange(link_, nullptr)) old->abort();
      auto link = transport_.open(*this, ep, a->id, deadline, tuning_.close_wait);
      // Stored before start(), so a link_gone() arriving during that call can clear it; the local
      // pointer keeps the link alive meanwhile.
      link_ = link;
      link->start();
    });
    return a;
  }

  // Waits for the attempt and runs the handler its outcome calls for.
  bool finish_attempt(const std::shared_ptr<Attempt>& a, std::chrono::milliseconds wait, bool on_dispatch,
                      const std::stop_token& stop = {}) {
    // Taking the lock before the wake-up makes it land after the waiter has
    // either seen the stop or started to wait.
    const std::stop_callback wake(stop, [this] {
      { std::lock_guard lk(m_); }
      cv_.notify_all();
    });
    bool accepted = false;
    {
      std::unique_lock lk(m_);
      // The link keeps its own deadline; this bound only guards against a
      // stuck IO thread.
      const auto limit = Clock::now() + wait + std::chrono::seconds(2);
      if (!cv_.wait_until(lk, limit, [&] { return a->finished || stopping_ || stop.stop_requested(); })) {
        abandon_locked(*a);
        // A newer attempt may have replaced this one, and its phase must not be overwritten.
        if (attempt_ == a) phase_ = Phase::Idle;
        // Replaces the cancellation text abandon_locked() has just set, so it has to come after
        // that call.
        a->error = "no acceptance in time";
      }
      if (stopping_) return false;
      if (!a->finished) {
        // Stopped by the caller: nothing failed, so no "connect_error".
        abandon_locked(*a);
        if (attempt_ == a) phase_ = Phase::Idle;
        a->error_handler_done = true;
        return false;
      }
      // disconnect() may take over an accepted attempt before this waiter wakes; that no longer
      // counts as a success.
      accepted = a->accepted && !a->abandoned;
      if (!accepted && a->abandoned && user_closed_) {
        // disconnect() cut the attempt short: nothing failed.
        a->error_handler_done = true;
        return false;
      }
    }
    if (accepted) {
      // The task link_accepted() queued cannot run while this thread is busy here, so the handler
      // runs now and that task later finds connect_handler_done set.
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
    // The task link_failed() queued may have run the handler already, in which case the wait ends
    // at once.
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return a->error_handler_done || stopping_; });
  }

  void run_connect_handler_once(const std::shared_ptr<Attempt>& a) {
    {
      std::lock_guard lk(m_);
      if (a->connect_handler_done) return;
      // Lets emit() recognise the handler's own emits and pass them around the hold.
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
      // Swallowed so the steps below still run; without them connect() would keep waiting and the
      // held frames would not be released.
      log_line("the connect handler failed");
    }
    bool flush = false;
    {
      std::lock_guard lk(m_);
      in_connect_handler_ = false;
      a->connect_handler_done = true;
      // Emits held through the loss follow the handler's own.
      if (attempt_ == a && phase_ == Phase::Connected && hold_.active()) {
        // Released and queued in one locked step, so no other emit can slip in between. If the
        // connection was lost during the handler, the frames stay held for the next acceptance.
        for (auto& f : hold_.release()) outq_.push_back(std::move(f));
        flush = claim_flush_locked();
      }
    }
    if (flush) post_flush();
    cv_.notify_all();
  }

  // Runs the handler again without touching the attempt's flags or the hold, which belong to the
  // first run.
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
      // Set after the handler rather than before it, so report_failure() does not return while the
      // handler is still running.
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

  // Catches here instead of leaving it to the executor, because callers have work to do after the
  // handler, such as setting a done flag or scheduling a retry.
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
    // With the default tuning the delays before jitter are 500, 1000, 2000, 4000, 8000 and then
    // 10000 ms.
    const auto delay = backoff_.next();
    // The delay is left to the transport, so handlers keep running meanwhile. When it ends, the
    // attempt moves back to the dispatch thread.
    transport_.post([this, delay] {
      transport_.start_retry(delay, [this] { dispatch_.post([this] { reconnect_attempt(); }); });
    });
  }

  // Runs on the dispatch thread, so it never races a handler.
  void reconnect_attempt() {
    std::shared_ptr<Attempt> a;
    std::chrono::milliseconds wait{};
    {
      std::lock_guard lk(m_);
      // The delay may have ended just before disconnect() cancelled it, or a handler may have
      // connected since, so the conditions are checked again.
      if (!reconnecting_ || user_closed_ || stopping_ || phase_ != Phase::Idle) return;
      wait = last_wait_;
      a = start_attempt_locked(last_ep_, wait);
    }
    // Runs the connect or connect_error handler inline. After a failure the next retry is
    // scheduled, unless that handler connected or disconnect() was called.
    if (!finish_attempt(a, wait, /*on_dispatch=*/true)) {
      std::lock_guard lk(m_);
      schedule_reconnect_locked();
    }
  }

  // Under m_: true when the caller must post the IO thread's flush (none is
  // pending yet).
  bool claim_flush_locked() {
    if (drain_posted_) return false;
    drain_posted_ = true;
    return true;
  }

  // Without m_ held: the IO thread wakes at once and takes m_ first thing, so
  // posting under it would only make that wake-up block on us.
  void post_flush() {
    transport_.post([this] {
      {
        std::lock_guard lk(m_);
        // Cleared before flush(), so an emit arriving during the flush posts another one instead
        // of leaving its frame behind.
        drain_posted_ = false;
      }
      if (auto link = link_; link && link->live()) link->flush();
    });
  }

  const SocketIoTuning tuning_;

  // Handlers.
  std::mutex handlers_m_;
  std::unordered_map<std::string, std::shared_ptr<const EventHandler>> handlers_;
  std::shared_ptr<const ConnectHandler> on_connect_;
  std::shared_ptr<const DisconnectHandler> on_disconnect_;
  std::shared_ptr<const ConnectErrorHandler> on_connect_error_;

  // Connection state, guarded by m_.
  mutable std::mutex m_;
  // Shared by waits on different conditions, which is why every wake-up is notify_all().
  std::condition_variable cv_;
  Phase phase_ = Phase::Idle;
  std::shared_ptr<Attempt> attempt_;
  std::uint64_t attempt_seq_ = 0;
  std::optional<std::string> sid_;
  std::string nsp_ = "/";
  socketio::Endpoint last_ep_;
  std::chrono::milliseconds last_wait_{2000};
  // Blocks automatic retries as well as connect() calls from handlers.
  bool user_closed_ = false;
  bool reconnecting_ = false;
  bool stopping_ = false;
  bool in_connect_handler_ = false;
  Backoff backoff_;
  // Emits: sent on the live connection, or held through a loss.
  std::vector<std::string> outq_;
  bool drain_posted_ = false;
  EmitHold hold_;
  // Raised when an attempt schedules its link, lowered by link_gone().
  std::size_t live_links_ = 0;

  // IO thread; its tasks run until the destructor has stopped it.
  WebsocketTransport transport_;
  std::shared_ptr<Link> link_;  // IO strand only; released before the transport
  // Runs every handler; last, so it is gone before anything a handler uses.
  SerialExecutor dispatch_{"socket.io: ", "socketio-disp"};
};

SocketIoClient::SocketIoClient(std::optional<std::string> ca_file, SocketIoTuning tuning, ProxySettings proxy)
    : impl_(std::make_unique<Impl>(std::move(ca_file), tuning, std::move(proxy))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SocketIoClient::~SocketIoClient() = default;

bool SocketIoClient::on(const std::string& event, EventHandler handler) {
  return impl_->on(event, std::move(handler));
}
void SocketIoClient::on_connect(ConnectHandler handler) { impl_->on_connect(std::move(handler)); }
void SocketIoClient::on_disconnect(DisconnectHandler handler) { impl_->on_disconnect(std::move(handler)); }
void SocketIoClient::on_connect_error(ConnectErrorHandler handler) {
  impl_->on_connect_error(std::move(handler));
}
bool SocketIoClient::connect(const std::string& url, std::chrono::milliseconds wait, std::stop_token stop) {
  return impl_->connect(url, wait, stop);
}
// Passing a pointer is enough, since the argument is encoded before emit() returns.
bool SocketIoClient::emit(const std::string& event, const Json& arg) { return impl_->emit(event, &arg); }
bool SocketIoClient::emit(const std::string& event) { return impl_->emit(event, nullptr); }
void SocketIoClient::disconnect() { impl_->disconnect(/*stay_down=*/true); }
void SocketIoClient::close_to_reconnect() { impl_->disconnect(/*stay_down=*/false); }
std::optional<std::string> SocketIoClient::sid() const { return impl_->sid(); }
bool SocketIoClient::connected() const { return impl_->connected(); }
std::uint64_t SocketIoClient::dropped_emits() const { return impl_->dropped_emits(); }

}  // namespace corvana::net
