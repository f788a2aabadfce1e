#pragma once
// A loopback TCP listener that never says a word: connections complete in
// its backlog (or are taken by wait_for_client) and nothing is read or
// written, so a client stays in its TLS handshake or waits for a proxy's
// answer.
//
// Thread contract: one thread owns an instance.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <stdexcept>

namespace corvana::test {

class SilentListener {
 public:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
#else
  using Socket = int;
  static constexpr Socket kNone = -1;
#endif

  SilentListener() {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ == kNone) throw std::runtime_error("SilentListener: no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("SilentListener: cannot listen on loopback");
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    close(peer_);
    close(fd_);
#ifdef _WIN32
    ::WSACleanup();
#endif
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

  // Waits up to `limit` for a client; true once one is connected.
  bool wait_for_client(std::chrono::milliseconds limit) {
#ifdef _WIN32
    WSAPOLLFD p{fd_, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
#else
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
#endif
    peer_ = ::accept(fd_, nullptr, nullptr);
    return peer_ != kNone;
  }

 private:
  static void close(Socket& s) noexcept {
    if (s == kNone) return;
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
    s = kNone;
  }

  Socket fd_ = kNone;
  Socket peer_ = kNone;
  int port_ = 0;
};

}  // namespace corvana::test
