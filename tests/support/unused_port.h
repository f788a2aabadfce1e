#pragma once
// A loopback TCP port on which nothing listens: bound once to learn a free
// number, then released. Another program could take it in between, which a
// test that needs a refused connection accepts.
//
// Thread contract: pure function.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvana::test {

inline int unused_port() {
#ifdef _WIN32
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  using socklen_t = int;
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
#ifdef _WIN32
  ::closesocket(fd);
  ::WSACleanup();
#else
  ::close(fd);
#endif
  return ntohs(addr.sin_port);
}

}  // namespace corvana::test
