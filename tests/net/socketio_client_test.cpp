// SocketIoClient against the real Node Socket.IO server, over ws and wss.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/socketio_client.h"
#include "support/socketio_peer.h"

namespace corvana::net {
namespace {

using namespace std::chrono_literals;
using Json = SocketIoClient::Json;
using test::SocketIoPeer;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // upper bound for things that should happen soon

// Everything the client's handlers saw, in order.
class Recorder {
 public:
  void attach(SocketIoClient& client, const std::vector<std::string>& events) {
    client.on_connect([this] {
      if (after_connect) after_connect();
      note([&] { ++connects_; });
    });
    client.on_disconnect([this](DisconnectReason r) {
      if (after_disconnect) after_disconnect(r);
      note([&] { disconnects_.push_back(r); });
    });
    client.on_connect_error([this](const std::string& m) { note([&] { errors_.push_back(m); }); });
    for (const auto& name : events) {
      client.on(name, [this, name](const std::optional<Json>& arg) {
        note([&] { events_.emplace_back(name, arg); });
      });
    }
  }

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return pred(*this); });
  }

  template <typename F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard lk(m_);
    return f();
  }

  int connects() const { return locked([&] { return connects_; }); }
  std::vector<DisconnectReason> disconnects() const { return locked([&] { return disconnects_; }); }
  std::vector<std::string> errors() const { return locked([&] { return errors_; }); }
  std::vector<std::pair<std::string, std::optional<Json>>> events() const { return locked([&] { return events_; }); }
  std::set<std::thread::id> threads() const { return locked([&] { return threads_; }); }

  // Run inside the handlers, before the recorder notes the call.
  std::function<void()> after_connect;
  std::function<void(DisconnectReason)> after_disconnect;

  // Unlocked views for wait() predicates (wait holds the lock).
  int connects_ = 0;
  std::vector<DisconnectReason> disconnects_;
  std::vector<std::string> errors_;
  std::vector<std::pair<std::string, std::optional<Json>>> events_;

 private:
  template <typename F>
  void note(F f) {
    // Notified under the lock: once a waiter has seen the change, this
    // thread is done with the recorder, which the test may then destroy.
    std::lock_guard lk(m_);
    threads_.insert(std::this_thread::get_id());
    f();
    cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::set<std::thread::id> threads_;
};

std::string transport_name(const testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; }

class SocketIoClientTest : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  void start_peer(SocketIoPeer::Options options = {}) {
    options.tls = tls();
    peer_ = std::make_unique<SocketIoPeer>(options);
  }

  std::unique_ptr<SocketIoClient> make_client(SocketIoTuning tuning = {}) {
    return std::make_unique<SocketIoClient>(tls() ? std::optional(peer_->ca_file()) : std::nullopt, tuning);
  }

  // A client with a recorder, connected to the peer.
  void connect_client(const std::vector<std::string>& events = {}, SocketIoTuning tuning = {}) {
    client_ = make_client(tuning);
    rec_.attach(*client_, events);
    ASSERT_TRUE(client_->connect(peer_->url(), 5s)) << testing::PrintToString(rec_.errors());
  }

  std::string server_sid() const {
    const auto clients = peer_->wait_clients(1);
    return clients.empty() ? std::string() : clients[0]["sid"].get<std::string>();
  }

  std::unique_ptr<SocketIoPeer> peer_;
  Recorder rec_;
  std::unique_ptr<SocketIoClient> client_;  // destroyed before the peer
};

INSTANTIATE_TEST_SUITE_P(Transports, SocketIoClientTest, testing::Bool(), transport_name);

// ---- Connecting ------------------------------------------------------------

TEST_P(SocketIoClientTest, ConnectReturnsAfterAcceptanceAndTheConnectHandler) {
  start_peer();
  auto client = make_client();
  std::atomic<bool> handler_done{false};
  std::thread::id handler_thread;
  client->on_connect([&] {
    std::this_thread::sleep_for(100ms);  // connect() must wait for this
    handler_thread = std::this_thread::get_id();
    handler_done = true;
  });
  ASSERT_TRUE(client->connect(peer_->url(), 2s));
  EXPECT_TRUE(handler_done.load());
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  EXPECT_TRUE(client->connected());
  ASSERT_TRUE(client->sid().has_value());
  EXPECT_EQ(*client->sid(), server_sid());
}

TEST_P(SocketIoClientTest, FailuresEndWithinTheWaitAndRunConnectError) {
  struct Case {
    const char* name;
    std::function<std::string(SocketIoPeer&)> prepare;  // gives the URL
    const char* error_part;
  };
  const Case cases[] = {
      {"nothing listens",
       [](SocketIoPeer& p) {
         const auto url = p.url();
         p.stop();
         return url;
       },
       "connecting"},
      {"namespace refused",
       [](SocketIoPeer& p) {
         p.set_mode({{"refuse", true}});
         return p.url();
       },
       "refused by test server"},
      {"server never answers",
       [](SocketIoPeer& p) {
         p.set_mode({{"silent", true}});
         return p.url();
       },
       "no acceptance in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_peer();
    Recorder rec;  // before the client, whose threads call it, so it outlives them
    auto client = make_client();
    rec.attach(*client, {});
    const std::string url = c.prepare(*peer_);
    const auto start = Clock::now();
    EXPECT_FALSE(client->connect(url, 2s));
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 3s);  // the 2 s wait plus scheduling slack on a loaded machine
    ASSERT_EQ(rec.errors().size(), 1u);  // ran before connect() returned
    EXPECT_NE(rec.errors()[0].find(c.error_part), std::string::npos) << rec.errors()[0];
    EXPECT_EQ(rec.connects(), 0);
    EXPECT_FALSE(client->connected());
    EXPECT_FALSE(client->emit("x"));
    client.reset();
    peer_.reset();
  }
}

// A stop ends the wait for a server that holds its acceptance: connect()
// returns false at once, nothing is reported as failed, and the accepted
// namespace that arrives later does not bring the client up.
TEST_P(SocketIoClientTest, AStopEndsTheWaitForAcceptance) {
  start_peer();
  peer_->set_mode({{"accept_delay_ms", 1500}});
  Recorder rec;  // before the client, whose threads call it, so it outlives them
  auto client = make_client();
  rec.attach(*client, {});
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(client->connect(peer_->url(), 5s, stop.get_token()));
  const auto took = Clock::now() - start;
  stopper.join();
  EXPECT_LT(took, 1000ms);
  std::this_thread::sleep_for(1800ms);  // past the held acceptance
  EXPECT_TRUE(rec.errors().empty());
  EXPECT_EQ(rec.connects(), 0);
  EXPECT_FALSE(client->connected());
  // A stop already requested ends the call before any wait.
  EXPECT_FALSE(client->connect(peer_->url(), 5s, stop.get_token()));
  EXPECT_TRUE(rec.errors().empty());
}

TEST(SocketIoClientTls, RefusesCertificatesThatDoNotVerify) {
  struct Case {
    const char* name;
    SocketIoPeer::Cert cert;
    bool other_ca;
    const char* error_part;
  };
  const Case cases[] = {
      {"certificate for another host", SocketIoPeer::Cert::WrongHost, false, "hostname mismatch"},
      {"CA not trusted", SocketIoPeer::Cert::Server, true, "certificate not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketIoPeer::Options options;
    options.tls = true;
    options.cert = c.cert;
    SocketIoPeer peer(options);
    Recorder rec;  // before the client, whose threads call it, so it outlives them
    SocketIoClient client(c.other_ca ? peer.other_ca_file() : peer.ca_file());
    rec.attach(client, {});
    EXPECT_FALSE(client.connect(peer.url(), 2s));
    ASSERT_EQ(rec.errors().size(), 1u);
    EXPECT_NE(rec.errors()[0].find(c.error_part), std::string::npos) << rec.errors()[0];
    EXPECT_TRUE(peer.clients().empty());
  }
}

TEST(SocketIoClientTls, VerifiesAnAddressLiteralAgainstTheCertificate) {
  SocketIoPeer::Options options;
  options.tls = true;
  SocketIoPeer peer(options);
  SocketIoClient client(peer.ca_file());
  EXPECT_TRUE(client.connect("wss://127.0.0.1:" + std::to_string(peer.port()), 5s));
}

// ---- Events ----------------------------------------------------------------

TEST_P(SocketIoClientTest, HandlersRunInArrivalOrderOnOneThread) {
  start_peer();
  connect_client({"a", "b", "/ul_datastream", "none", "many"});
  const std::string sid = server_sid();
  for (int i = 0; i < 20; ++i) {
    peer_->emit(i % 2 ? "a" : "b", i, sid);
  }
  peer_->emit("/ul_datastream", Json::parse(R"({"id":"QX1","pkt":["1"]})"), sid);
  peer_->emit_without_arg("none", sid);
  peer_->send_raw(R"(42["many","first","second"])", sid);
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.events_.size() == 23; }));
  const auto events = rec_.events();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(events[i].first, i % 2 ? "a" : "b");
    EXPECT_EQ(events[i].second, Json(i));
  }
  EXPECT_EQ(events[20].first, "/ul_datastream");
  EXPECT_EQ(events[20].second->dump(), R"({"id":"QX1","pkt":["1"]})");
  EXPECT_EQ(events[21].first, "none");
  EXPECT_FALSE(events[21].second.has_value());
  EXPECT_EQ(events[22].first, "many");
  EXPECT_EQ(events[22].second, Json("first"));
  EXPECT_EQ(rec_.threads().size(), 1u);  // connect and every event: one dispatch thread
  EXPECT_EQ(rec_.threads().count(std::this_thread::get_id()), 0u);
}

TEST_P(SocketIoClientTest, EmitsFromFourThreadsArriveIntact) {
  start_peer();
  connect_client();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Json payload = Json::object();
        payload["id"] = "QX" + std::to_string(t);
        payload["pkt"] = Json::array({std::to_string(i)});
        payload["s1"] = Json::array({"16383"});
        payload["s2"] = Json::array({"0"});
        payload["s3"] = Json::array({"-1"});
        payload["captureprogress"] = i;
        if (!client_->emit("/ul_datastream", payload)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  client_->emit("no_arg");
  const auto events = peer_->wait_events(kThreads * kPerThread + 1, 20s);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  std::map<std::string, int> next;  // per thread: the next sequence number
  for (std::size_t k = 0; k < kThreads * kPerThread; ++k) {
    const auto& e = events[k];
    ASSERT_EQ(e["event"], "/ul_datastream");
    const auto& arg = e["args"][0];
    const std::string id = arg["id"].get<std::string>();
    EXPECT_EQ(arg["pkt"][0].get<std::string>(), std::to_string(next[id]++)) << "order within " << id;
    // Members in the order they were built, byte for byte on the wire.
    EXPECT_EQ(e["raw"].get<std::string>(),
              "42[\"/ul_datastream\",{\"id\":\"" + id + "\",\"pkt\":[\"" + arg["pkt"][0].get<std::string>() +
                  "\"],\"s1\":[\"16383\"],\"s2\":[\"0\"],\"s3\":[\"-1\"],\"captureprogress\":" +
                  std::to_string(arg["captureprogress"].get<int>()) + "}]");
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next["QX" + std::to_string(t)], kPerThread);
  EXPECT_EQ(events.back()["raw"], "42[\"no_arg\"]");
  EXPECT_TRUE(events.back()["args"].empty());
}

// ---- Losing and keeping the connection ---------------------------------------

TEST_P(SocketIoClientTest, LostConnectionReconnectsAndDeliversHeldEmitsInOrder) {
  struct Case {
    const char* name;
    void (*lose)(SocketIoPeer&);
  };
  const Case cases[] = {
      {"transport cut", [](SocketIoPeer& p) { p.cut_transport(); }},
      {"server restarted", [](SocketIoPeer& p) { p.restart(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_peer();
    SocketIoTuning tuning;
    tuning.hold_window = 60s;  // a restart of node on a loaded machine may take longer than 5 s
    Recorder rec;  // before the client, whose threads call it, so it outlives them
    auto client = make_client(tuning);
    rec.after_connect = [&] { client->emit("hello", client->sid().value_or("")); };
    // Emitted after the loss, before any new connection exists.
    rec.after_disconnect = [&](DisconnectReason) { EXPECT_TRUE(client->emit("held", 0)); };
    rec.attach(*client, {});
    ASSERT_TRUE(client->connect(peer_->url(), 5s));
    ASSERT_EQ(peer_->wait_events(1).size(), 1u);
    const std::string first_sid = *client->sid();

    c.lose(*peer_);
    ASSERT_TRUE(rec.wait([](Recorder& r) { return !r.disconnects_.empty(); }));
    EXPECT_EQ(rec.disconnects()[0], DisconnectReason::Lost);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(client->emit("held", i));

    // Back-off brings the connection back; "connect" runs again.
    ASSERT_TRUE(rec.wait([](Recorder& r) { return r.connects_ >= 2; }, 20s));
    const std::string second_sid = client->sid().value_or("");
    EXPECT_NE(second_sid, first_sid);
    const auto all = peer_->wait_events(7 + (std::string(c.name) == "transport cut" ? 1 : 0), 10s);
    std::vector<Json> on_second;
    for (const auto& e : all) {
      if (e["sid"] == second_sid) on_second.push_back(e);
    }
    ASSERT_EQ(on_second.size(), 7u) << all.dump();
    EXPECT_EQ(on_second[0]["event"], "hello");  // the connect handler's emit comes first
    for (int i = 0; i <= 5; ++i) {
      EXPECT_EQ(on_second[1 + i]["event"], "held");
      EXPECT_EQ(on_second[1 + i]["args"][0], i);
    }
    EXPECT_EQ(client->dropped_emits(), 0u);
    client.reset();
    peer_.reset();
  }
}

// A websocket message over 16 MiB is refused by the transport: the link is
// closed, which is a loss like any other, and the client reconnects. A
// message of exactly 16 MiB still arrives.
TEST_P(SocketIoClientTest, MessagesOver16MiBDropTheLinkAndItComesBack) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  struct Case {
    std::size_t bytes;
    bool delivered;
  };
  const Case cases[] = {{kLimit, true}, {kLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    start_peer();
    Recorder rec;  // before the client, whose threads call it, so it outlives them
    auto client = make_client({.backoff_initial = 50ms, .backoff_max = 200ms});
    rec.attach(*client, {"big", "after"});
    ASSERT_TRUE(client->connect(peer_->url(), 5s));
    const std::string first_sid = *client->sid();

    ASSERT_EQ(peer_->emit_sized(c.bytes, "big", first_sid), 1);
    if (c.delivered) {
      ASSERT_TRUE(rec.wait([](Recorder& r) { return !r.events_.empty(); }, 30s));
      const auto events = rec.events();
      const auto& arg = events[0].second;
      ASSERT_TRUE(arg && arg->is_string());
      EXPECT_EQ(arg->get_ref<const std::string&>().size(), c.bytes - 12);  // 42["big","..."]
      EXPECT_TRUE(rec.disconnects().empty());
      EXPECT_EQ(client->sid(), first_sid);
    } else {
      ASSERT_TRUE(rec.wait([](Recorder& r) { return r.connects_ >= 2; }, 30s));
      EXPECT_EQ(rec.disconnects(), std::vector<DisconnectReason>{DisconnectReason::Lost});
      EXPECT_TRUE(rec.events().empty());
      EXPECT_NE(client->sid().value_or(first_sid), first_sid);
    }
    // The connection in place carries ordinary events.
    ASSERT_EQ(peer_->emit("after", 1, client->sid()), 1);
    ASSERT_TRUE(rec.wait([](Recorder& r) { return !r.events_.empty() && r.events_.back().first == "after"; }));
    client.reset();
    peer_.reset();
  }
}

TEST_P(SocketIoClientTest, ServerDisconnectIsNotFollowedByReconnection) {
  start_peer();
  connect_client();
  ASSERT_EQ(peer_->disconnect_client(), 1);
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.disconnects_.empty(); }));
  EXPECT_EQ(rec_.disconnects()[0], DisconnectReason::ServerRequested);
  EXPECT_FALSE(client_->connected());
  EXPECT_FALSE(client_->emit("after"));
  // Longer than the first back-off delays: nobody comes back.
  EXPECT_TRUE(peer_->wait_clients(1, 2000ms).empty());
  EXPECT_EQ(rec_.connects(), 1);
}

TEST_P(SocketIoClientTest, DisconnectHandlerMayReconnectAfterServerDisconnect) {
  start_peer();
  Recorder rec;  // before the client, whose threads call it, so it outlives them
  auto client = make_client();
  std::atomic<int> handler_result{-1};
  rec.after_disconnect = [&](DisconnectReason r) {
    if (r == DisconnectReason::ServerRequested) handler_result = client->connect(peer_->url(), 5s) ? 1 : 0;
  };
  rec.attach(*client, {});
  ASSERT_TRUE(client->connect(peer_->url(), 5s));
  const std::string first = server_sid();
  peer_->disconnect_client();
  ASSERT_TRUE(rec.wait([](Recorder& r) { return !r.disconnects_.empty(); }));
  EXPECT_EQ(handler_result.load(), 1);
  // connect() from the handler ran "connect" inline, before it returned.
  EXPECT_EQ(rec.connects(), 2);
  const auto clients = peer_->wait_clients(1);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_NE(clients[0]["sid"], first);
  EXPECT_EQ(client->sid(), clients[0]["sid"].get<std::string>());
}

TEST_P(SocketIoClientTest, DisconnectStaysDown) {
  start_peer();
  auto client = make_client();
  std::atomic<int> connects{0};
  std::atomic<int> handler_attempt{-1};
  std::optional<DisconnectReason> reason;
  client->on_connect([&] { ++connects; });
  client->on_disconnect([&](DisconnectReason r) {
    reason = r;
    // The application's own attempt must not undo disconnect().
    handler_attempt = client->connect(peer_->url(), 2s) ? 1 : 0;
  });
  ASSERT_TRUE(client->connect(peer_->url(), 5s));
  client->disconnect();  // returns after the "disconnect" handler ran
  EXPECT_EQ(reason, DisconnectReason::ClientRequested);
  EXPECT_EQ(handler_attempt.load(), 0);
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->sid().has_value());
  EXPECT_FALSE(client->emit("after"));
  const auto stats = peer_->wait_disconnects(1);
  ASSERT_EQ(stats["disconnects"].size(), 1u);
  EXPECT_EQ(stats["disconnects"][0]["reason"], "client namespace disconnect");  // the packet 41
  EXPECT_TRUE(peer_->wait_clients(1, 2000ms).empty());
  EXPECT_EQ(connects.load(), 1);
  client->disconnect();  // twice is harmless

  // A deliberate connect from the application brings it back.
  EXPECT_TRUE(client->connect(peer_->url(), 5s));
  EXPECT_EQ(connects.load(), 2);
}

TEST_P(SocketIoClientTest, BlockingHandlerDoesNotLoseTheConnection) {
  SocketIoPeer::Options options;
  options.ping_interval = 400ms;
  options.ping_timeout = 600ms;
  start_peer(options);
  connect_client({"after"});
  const std::string sid = *client_->sid();
  std::atomic<bool> blocked_done{false};
  client_->on("block", [&](const std::optional<Json>&) {
    std::this_thread::sleep_for(3s);  // three times pingInterval + pingTimeout
    blocked_done = true;
  });
  peer_->emit_without_arg("block");
  peer_->emit("after", 1);
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.events_.empty(); }));
  EXPECT_TRUE(blocked_done.load());
  EXPECT_TRUE(rec_.disconnects().empty());
  EXPECT_EQ(client_->sid(), sid);
  EXPECT_TRUE(peer_->stats()["disconnects"].empty());
}

TEST_P(SocketIoClientTest, SilentServerCountsAsLost) {
  SocketIoPeer::Options options;
  options.ping_interval = 300ms;
  options.ping_timeout = 200ms;
  start_peer(options);
  SocketIoTuning tuning;
  tuning.backoff_initial = 100ms;
  tuning.backoff_max = 200ms;
  connect_client({}, tuning);
  client_->emit("x");  // outgoing traffic does not keep the connection alive
  peer_->set_mode({{"silent", true}});
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.disconnects_.empty(); }));
  EXPECT_EQ(rec_.disconnects()[0], DisconnectReason::Lost);
  // Attempts against the silent server fail; once it answers, one succeeds.
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.errors_.empty(); }));
  peer_->set_mode({{"silent", false}});
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.connects_ == 2; }, 20s));
}

TEST_P(SocketIoClientTest, HeldEmitsAreBounded) {
  start_peer();
  SocketIoTuning tuning;
  tuning.hold_window = 400ms;
  tuning.hold_limit = 3;
  tuning.backoff_initial = 100ms;
  tuning.backoff_max = 200ms;
  connect_client({}, tuning);
  peer_->stop();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.disconnects_.empty(); }));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client_->emit("held", i));
  EXPECT_FALSE(client_->emit("held", 3));  // over the limit: it and the held ones are dropped
  EXPECT_EQ(client_->dropped_emits(), 3u);
  EXPECT_FALSE(client_->emit("held", 4));  // stays failed until a connection is accepted

  peer_->start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.connects_ == 2; }, 20s));
  EXPECT_TRUE(client_->emit("fresh", 1));
  const auto events = peer_->wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "fresh");

  // The time window: emits after it fail and the held ones are dropped.
  peer_->stop();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.disconnects_.size() == 2; }));
  EXPECT_TRUE(client_->emit("late", 0));
  std::this_thread::sleep_for(tuning.hold_window + 100ms);
  EXPECT_FALSE(client_->emit("late", 1));
  EXPECT_EQ(client_->dropped_emits(), 4u);
}

// ---- Malformed input ---------------------------------------------------------

TEST_P(SocketIoClientTest, MalformedPacketsAreDroppedAndTheConnectionStays) {
  start_peer();
  connect_client({"after", "x"});
  const std::string sid = *client_->sid();
  const char* frames[] = {
      "",                            // empty frame
      "9",                           // unknown Engine.IO type
      "0{\"sid\":\"again\"}",        // second open packet
      "4",                           // empty Socket.IO packet
      "4x",                          // unknown Socket.IO type
      "42",                          // event without payload
      "42[",                         // truncated JSON
      "42{}",                        // not an array
      "42[]",                        // no name
      "42[{}]",                      // name not a text
      "42[\"x\"]tail",               // trailing garbage
      "40{\"sid\":\"other\"}",       // unexpected connect
      "44{\"message\":\"late\"}",    // connect_error on a live connection
      "43[]",                        // ack nobody asked for
      "451-[\"x\",{\"_placeholder\":true,\"num\":0}]",  // binary event
      "42/other,[\"x\"]",            // another namespace
      "4299999999999999999999[\"x\"]",  // ack id out of range
      "6",                           // noop
  };
  for (const char* f : frames) peer_->send_raw(f, sid);
  peer_->send_raw("42[\"after\",{\"ok\":true}]", sid);
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.events_.empty(); }));
  const auto events = rec_.events();
  ASSERT_EQ(events.size(), 1u) << events[0].first;
  EXPECT_EQ(events[0].first, "after");
  EXPECT_TRUE(rec_.disconnects().empty());
  EXPECT_TRUE(client_->connected());
  EXPECT_EQ(client_->sid(), sid);
  EXPECT_TRUE(client_->emit("still", 1));
  EXPECT_EQ(peer_->wait_events(1)[0]["event"], "still");
}

}  // namespace
}  // namespace corvana::net
