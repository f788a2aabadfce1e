#include "net/socketio_url.h"

#include <algorithm>
#include <cctype>

namespace corvana::net::socketio {

engineio::Decoded<Endpoint> parse_url(std::string_view url_view) {
  const std::string url(url_view);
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
  // An IPv6 address needs its brackets: without them the port cannot be told apart.
  if (!bracketed && ep.host.find(':') != std::string::npos) return {std::nullopt, "malformed address: " + url};
  if (ep.port.empty() || ep.port.size() > 5 ||
      !std::all_of(ep.port.begin(), ep.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(ep.port) == 0 || std::stoi(ep.port) > 65535) {
    return {std::nullopt, "invalid port in address: " + url};
  }
  ep.host_header = (bracketed ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The packet ends its namespace at the first comma: such a namespace could
  // never be joined.
  if (path.find(',') != std::string::npos) return {std::nullopt, "malformed address: " + url};
  ep.nsp = path.empty() ? "/" : path;
  return {std::move(ep), {}};
}

}  // namespace corvana::net::socketio
