// The bound on a configuration-script lookup (ProxyScriptLookups) under the
// real WinHTTP calls: a script server that takes the connection and does not
// answer must cost a connection at most the limit, the process's end must
// not wait for the stuck call, and an answer that comes late must serve the
// later connections. No registry setting is involved: the lookups are made
// with the script's address directly.

// Winsock first: it must precede windows.h.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy_script_win.h"
#include "support/console_capture.h"

namespace corvana {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An HTTP server on loopback that serves one script to every request, but
// holds each request unanswered until release(). A request still held when
// the server ends, or after kHoldLimit, is reset, so the client's call fails
// at once instead of waiting on.
//
// Thread contract: one thread owns it; release(), wait_for_requests() and
// url() from any thread.
// The serving thread is joined by the destructor, which wakes its accept by
// connecting to it.
class HeldScriptServer {
 public:
  static constexpr auto kHoldLimit = 30s;

  explicit HeldScriptServer(std::string script) : script_(std::move(script)) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("HeldScriptServer: no Winsock");
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (listener_ == INVALID_SOCKET || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(listener_);
      ::WSACleanup();
      throw std::runtime_error("HeldScriptServer: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~HeldScriptServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // The serving thread may sit in accept: a connection of our own wakes it.
    SOCKET wake = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (wake != INVALID_SOCKET) ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    thread_.join();
    close(wake);
    close(listener_);
    ::WSACleanup();
  }

  HeldScriptServer(const HeldScriptServer&) = delete;
  HeldScriptServer& operator=(const HeldScriptServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

  // The requests held so far, and every later one, are answered.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // Waits until `count` requests have arrived; false when `limit` passes
  // first.
  bool wait_for_requests(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_ >= count; });
  }

 private:
  static void close(SOCKET& s) noexcept {
    if (s != INVALID_SOCKET) ::closesocket(s);
    s = INVALID_SOCKET;
  }

  // An abortive close: the peer sees a reset, not an end of stream.
  static void reset(SOCKET& s) noexcept {
    const linger abort{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    close(s);
  }

  void serve() {
    for (;;) {
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || client == INVALID_SOCKET) {
          close(client);
          return;
        }
      }
      // The request's head, up to its blank line (WinHTTP sends no body).
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::unique_lock lock(mutex_);
      ++requests_;
      changed_.notify_all();
      changed_.wait_for(lock, kHoldLimit, [&] { return released_ || stopping_; });
      if (!released_) {
        lock.unlock();
        reset(client);
        continue;
      }
      lock.unlock();
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                 "Content-Length: " + std::to_string(script_.size()) +
                                 "\r\nConnection: close\r\n\r\n" + script_;
      ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
      ::shutdown(client, SD_SEND);
      close(client);
    }
  }

  const std::string script_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  int requests_ = 0;
  std::thread thread_;  // last: starts once the rest exists
};

constexpr const char* kScript =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:3128\";\n"
    "  return \"DIRECT\";\n"
    "}\n";

SystemProxy script_settings(const std::string& url) {
  SystemProxy system;
  system.automatic = true;
  system.auto_config_url = url;
  return system;
}

// How long `f` took.
template <typename F>
Clock::duration timed(F&& f) {
  const auto start = Clock::now();
  f();
  return Clock::now() - start;
}

// What a lookup may take beyond its limit on a loaded machine.
constexpr auto kSlack = 2s;

TEST(ProxyScriptLookupsTest, AServerThatNeverAnswersCostsEachServerOneWaitAndDoesNotHoldTheEnd) {
  HeldScriptServer script(kScript);
  test::ConsoleCapture console;
  constexpr auto limit = 1s;
  auto lookups = std::make_unique<ProxyScriptLookups>(script_settings(script.url()), limit);

  std::optional<ProxySettings> first, again, other;
  const auto first_took = timed([&] { first = lookups->lookup("https://127.0.0.1:1/a"); });
  EXPECT_FALSE(first);
  // It gave up at the limit, waiting for the script it had asked for.
  EXPECT_GE(first_took, limit - 100ms);
  EXPECT_LT(first_took, limit + kSlack);
  EXPECT_TRUE(script.wait_for_requests(1, 10s));

  // The same server again: its lookup is still stuck and is not waited for.
  const auto again_took = timed([&] { again = lookups->lookup("https://127.0.0.1:1/b"); });
  EXPECT_FALSE(again);
  EXPECT_LT(again_took, 500ms);

  // Another server queues behind the stuck call: one wait, bounded too.
  const auto other_took = timed([&] { other = lookups->lookup("https://localhost:2/"); });
  EXPECT_FALSE(other);
  EXPECT_LT(other_took, limit + kSlack);

  // One line, without the script's address.
  const std::vector<std::string> expected{
      "Automatic proxy configuration gave no answer within 1 s; connecting without a proxy until it does"};
  EXPECT_EQ(console.lines(), expected);

  // The end of the process must not wait for the call that never returns.
  const auto end_took = timed([&] { lookups.reset(); });
  EXPECT_LT(end_took, ProxyScriptLookups::kEndWait + kSlack);
  // The server's end resets the held request, so the left thread's call
  // fails and it ends.
}

TEST(ProxyScriptLookupsTest, AnAnswerThatComesLateServesTheLaterConnections) {
  HeldScriptServer script(kScript);
  test::ConsoleCapture console;
  // Long enough for the late answer and the next lookup on a loaded machine.
  constexpr auto limit = 3s;
  ProxyScriptLookups lookups(script_settings(script.url()), limit);

  EXPECT_FALSE(lookups.lookup("https://127.0.0.1:1/"));
  script.release();
  // Looked up after the late one, in order: once this has its answer, the
  // first server has had its own.
  const auto direct = lookups.lookup("https://localhost:2/");
  ASSERT_TRUE(direct) << console.text();
  EXPECT_EQ(*direct, ProxySettings{});  // DIRECT

  const auto proxied = lookups.lookup("https://127.0.0.1:1/");
  ASSERT_TRUE(proxied) << console.text();
  EXPECT_EQ(proxied->all_proxy, "http://127.0.0.1:3128");
}

}  // namespace
}  // namespace corvana
