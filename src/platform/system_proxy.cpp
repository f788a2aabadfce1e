/*
 * Turns the proxy list and bypass list of a system configuration into ProxySettings. Both lists go
 * through one splitter, and the first usable entry of each kind wins. The process-wide settings
 * and the answers of a configuration script take this same path, so both are read by the same
 * rules.
 */
#include "platform/system_proxy.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace corvana {
namespace {

bool separator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The views point into the text behind `list`, which must outlive them. Runs of separators give no
// empty entries: "a:1; b:2;" yields "a:1" and "b:2".
std::vector<std::string_view> entries_of(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < list.size()) {
    if (separator(list[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < list.size() && !separator(list[end])) ++end;
    out.push_back(list.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because tolower is undefined for negative values, which UTF-8 bytes can
  // be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A proxy entry as a URL the proxy choice reads; the credentials, if any,
// stay in it.
std::string as_url(std::string_view server) {
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "http://" + std::string(server);
}

}  // namespace

SystemProxy system_proxy_from(const SystemProxyConfig& config) {
  SystemProxy out;
  out.automatic = config.auto_detect || !config.auto_config_url.empty();
  out.auto_detect = config.auto_detect;
  out.auto_config_url = config.auto_config_url;
  ProxySettings p;
  for (std::string_view entry : entries_of(config.proxy)) {
    // "scheme=server"; a "=" after "://" belongs to the server's text.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq > entry.find("://")) {
      if (!p.all_proxy) p.all_proxy = as_url(entry);
      continue;
    }
    const std::string scheme = lower(entry.substr(0, eq));
    const std::string_view server = entry.substr(eq + 1);
    if (server.empty()) continue;
    if (scheme == "http" && !p.http_proxy) p.http_proxy = as_url(server);
    if (scheme == "https" && !p.https_proxy) p.https_proxy = as_url(server);
  }
  // A list such as "socks=h:1080" sets nothing, so `proxy` stays without a value and the bypass
  // list is dropped; the automatic fields are already filled.
  if (!p.http_proxy && !p.https_proxy && !p.all_proxy) return out;
  for (std::string_view entry : entries_of(config.bypass)) {
    std::string e = lower(entry);
    if (e == "<local>")
      p.bypass_local = true;
    else if (std::find(p.bypass.begin(), p.bypass.end(), e) == p.bypass.end())
      p.bypass.push_back(std::move(e));
  }
  out.proxy = std::move(p);
  return out;
}

const SystemProxy& system_proxy() {
  // A failed read is kept as well: later calls get the same empty settings without another try.
  static const SystemProxy loaded = [] {
    const auto config = read_system_proxy_config();
    return config ? system_proxy_from(*config) : SystemProxy{};
  }();
  return loaded;
}

std::string automatic_proxy_note(const SystemProxy& system) {
  return std::string("The Windows proxy settings ask for automatic detection or a configuration script: "
                     "each server's proxy comes from it; where it finds none, ") +
         (system.proxy ? "the fixed proxy of those settings is used" : "the linker connects without a proxy");
}

ProxySettings proxy_of_script_answer(const ScriptAnswer& answer) {
  if (answer.direct) return {};
  return system_proxy_from({.proxy = answer.proxy, .bypass = answer.bypass}).proxy.value_or(ProxySettings{});
}

}  // namespace corvana
