#pragma once
// Which proxy, if any, a websocket connection goes through, from the proxy
// variables (platform/settings.h) the way libcurl applies them: https_proxy
// for wss, http_proxy for ws, all_proxy when the scheme's own is unset, and
// no_proxy (net/no_proxy.h) exempting hosts; the Windows bypass list
// (net/proxy_bypass.h) exempts them too when the settings came from there.
//
// Only HTTP proxies are spoken to (a CONNECT tunnel, net/http_connect.h); a
// proxy URL may carry "user:password@", percent-encoded, which becomes the
// Proxy-Authorization. The credentials never appear in any text made here:
// ProxyServer::shown and the error texts leave them out (ProxyServer::url is
// the setting itself, handed to libcurl and never printed).
//
// Pure functions without state; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

#include "platform/settings.h"

namespace corvana::net {

struct ProxyServer {
  std::string host;  // without brackets
  std::string port;  // 1080 when the URL names none, as libcurl
  std::optional<std::string> authorization;  // "Basic <base64 of user:password>"
  std::string shown;  // "http://host:port": for console lines, without credentials
  std::string url;    // the setting as written, credentials included: for libcurl only, never shown
};

struct ProxyChoice {
  std::optional<ProxyServer> proxy;  // no value: connect straight to the server
  std::string error;                 // set when the variable that applies cannot be used
};

// The proxy URL of one variable; `variable` names it in the error text.
ProxyChoice parse_proxy_url(std::string_view url, std::string_view variable);

// The way to `host` (no brackets), over TLS or not.
ProxyChoice choose_proxy(const ProxySettings& settings, bool tls, std::string_view host);

}  // namespace corvana::net
