/*
 * Picks the proxy setting for a connection and turns its URL into the server, its display text and
 * a ready Basic authorization value. The choice goes from the setting for the scheme to the
 * general one, then through both exclusion lists, and only then is the URL parsed. A setting that
 * can't be used yields an error text naming it, not a silent direct connection.
 */
#include "net/proxy_route.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "net/host_port.h"
#include "net/no_proxy.h"
#include "net/proxy_bypass.h"

namespace corvana::net {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the user and password; false for a broken escape.
bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%4" fails here, while "%41" passes and gives "A".
    if (i + 2 >= text.size()) return false;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step moves past the percent sign.
    i += 2;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the terminator EVP_EncodeBlock
  // writes: 5 bytes need 9, and the returned length of 8 leaves the terminator out.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

ProxyChoice failure(std::string_view variable, const std::string& why) {
  return {std::nullopt, "the proxy setting " + std::string(variable) + " cannot be used: " + why};
}

}  // namespace

ProxyChoice parse_proxy_url(std::string_view url, std::string_view variable) {
  std::string_view rest = url;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(rest.substr(0, sep));
    if (scheme != "http") {
      // Only the scheme is named: the rest may hold credentials.
      return failure(variable, "the scheme " + scheme + " is not supported (only http:// proxies)");
    }
    rest.remove_prefix(sep + 3);
  }
  // Cut before looking for "@", so one in a path or query is not taken for the end of credentials.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  ProxyServer p;
  // The last "@" ends the credentials, so a password may hold an unescaped one.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Split at the first colon and before decoding, so the password may contain colons and a user
    // name may carry one as %3A.
    const auto colon = userinfo.find(':');
    std::string user, password;
    if (!percent_decode(userinfo.substr(0, colon), user) ||
        (colon != std::string_view::npos && !percent_decode(userinfo.substr(colon + 1), password))) {
      return failure(variable, "a broken %-escape in the credentials");
    }
    if (!user.empty() || !password.empty()) p.authorization = "Basic " + base64(user + ":" + password);
  }

  const HostPortRead read = read_host_port(authority, "1080");
  // Every error listed returns, so the value is read below only after None.
  switch (read.error) {
    case HostPortError::None: break;
    case HostPortError::Malformed: return failure(variable, "a malformed address");
    case HostPortError::NoHost: return failure(variable, "no host");
    case HostPortError::BadPort: return failure(variable, "an invalid port");
  }
  p.host = read.value->host;
  p.port = read.value->port;
  // Built from the address without the user info, so it holds no credentials, unlike the full URL
  // kept in p.url.
  p.shown = "http://" + read.value->authority();
  p.url = std::string(url);
  return {std::move(p), {}};
}

ProxyChoice choose_proxy(const ProxySettings& settings, bool tls, std::string_view host) {
  const std::optional<std::string>& own = tls ? settings.https_proxy : settings.http_proxy;
  const char* variable = tls ? "https_proxy" : "http_proxy";
  const std::optional<std::string>* chosen = &own;
  // Only an unset value falls back to all_proxy; one set to an empty string does not. The name
  // changes along with it so that an error points at the setting really used.
  if (!own) {
    chosen = &settings.all_proxy;
    variable = "all_proxy";
  }
  if (!*chosen) return {};
  // Both lists are asked before the URL is parsed, so a broken proxy setting causes no failure for
  // a host that bypasses it.
  if (settings.no_proxy && no_proxy_matches(*settings.no_proxy, host)) return {};
  if (bypass_matches(settings.bypass, settings.bypass_local, host)) return {};
  return parse_proxy_url(**chosen, variable);
}

}  // namespace corvana::net
