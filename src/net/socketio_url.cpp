/*
 * Cuts a URL into scheme, authority and path, and returns an error at the first part it cannot
 * use. The scheme sets TLS and the default port, which is passed on for an authority that names
 * none; the path becomes the namespace.
 */
#include "net/socketio_url.h"

#include <algorithm>
#include <cctype>

#include "net/host_port.h"

namespace corvana::net::socketio {

engineio::Decoded<Endpoint> parse_url(std::string_view url_view) {
  const std::string url(url_view);
  Endpoint ep;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return {std::nullopt, "address without a scheme: " + url};
  std::string scheme = url.substr(0, sep);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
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
  // Without a path path_at is npos, and substr then takes the whole rest.
  std::string authority = rest.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "" : rest.substr(path_at);
  // Cuts at the last '@', so "u@v@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const HostPortRead read = read_host_port(authority, ep.port);
  switch (read.error) {
    case HostPortError::None: break;
    case HostPortError::Malformed: return {std::nullopt, "malformed address: " + url};
    case HostPortError::NoHost: return {std::nullopt, "address without a host: " + url};
    case HostPortError::BadPort: return {std::nullopt, "invalid port in address: " + url};
  }
  ep.host = read.value->host;
  ep.port = read.value->port;
  ep.host_header = read.value->authority();
  // The query goes first, so that "/chat/?x=1" becomes "/chat/" and then loses its slash. A path
  // of only "?x=1" becomes empty and ends as "/".
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The packet ends its namespace at the first comma: such a namespace could
  // never be joined.
  if (path.find(',') != std::string::npos) return {std::nullopt, "malformed address: " + url};
  ep.nsp = path.empty() ? "/" : path;
  return {std::move(ep), {}};
}

}  // namespace corvana::net::socketio
