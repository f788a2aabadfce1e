/*
 * Writes the CONNECT request for a proxy and judges the first line of its answer. The same
 * authority text serves as request target and Host header. An answer ends in one of three ways:
 * status 0 for a line that is not HTTP, an empty error for a 2xx, or an error text with the
 * proxy's status and reason.
 */
#include "net/http_connect.h"

#include <cctype>

namespace corvana::net::http_connect {
namespace {

// The proxy's reason phrase is outside text bound for a console line: only
// printable ASCII, and not much of it.
std::string printable(std::string_view text) {
  constexpr std::size_t kMax = 80;
  std::string out;
  for (char c : text) {
    if (out.size() == kMax) break;
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return out;
}

}  // namespace

std::string request(const HostPort& target, const std::optional<std::string>& authorization) {
  const std::string authority = target.authority();
  std::string r;
  r.append("CONNECT ").append(authority).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(authority).append("\r\n");
  if (authorization) r.append("Proxy-Authorization: ").append(*authorization).append("\r\n");
  r.append("User-Agent: corvana-linker\r\n");
  // The second line end is the blank line that closes the head; without it the proxy would wait
  // for more headers.
  r.append("Proxy-Connection: Keep-Alive\r\n\r\n");
  return r;
}

Answer read_answer(std::string_view head) {
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  // "HTTP/1.x SSS reason"
  if (eol == std::string_view::npos || line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(line[9])) || !std::isdigit(static_cast<unsigned char>(line[10])) ||
      !std::isdigit(static_cast<unsigned char>(line[11])) || (line.size() > 12 && line[12] != ' ')) {
    return {0, "the proxy did not answer CONNECT in HTTP"};
  }
  Answer a;
  // Positions 9 to 11 were checked to be digits above, so "HTTP/1.1 407" gives 4 * 100 + 0 * 10 +
  // 7.
  a.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (a.status >= 200 && a.status < 300) return a;
  // The reason starts at 13, after the space at 12, and may be missing altogether.
  std::string reason = line.size() > 13 ? printable(line.substr(13)) : std::string();
  a.error = "the proxy refused the tunnel: " + std::to_string(a.status) + (reason.empty() ? "" : " " + reason);
  // Some proxies answer a wrong login with 401 rather than 407.
  if (a.status == 407 || a.status == 401) a.error += " (its credentials are missing or not accepted)";
  return a;
}

}  // namespace corvana::net::http_connect
