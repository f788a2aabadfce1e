#pragma once
// The user's own proxy settings on Windows, as WinHTTP reports them
// (WinHttpGetIEProxyConfigForCurrentUser), turned into the same
// ProxySettings the proxy variables fill, so that one choice
// (net/proxy_route.h) serves the environment and the system alike.
//
// They are consulted only when no proxy variable is set: the environment
// wins. A fixed proxy is used in both of its forms, "host:port" for every
// scheme and "http=host:port;https=host:port" per scheme, with its bypass
// list. When the settings ask for automatic detection or a configuration
// script, WinHTTP runs it for each server's address (automatic_proxy_for);
// where it finds nothing, the fixed proxy, if any, applies, as on Windows.
//
// A proxy written with "user:password@" keeps them in the proxy URL, as a
// proxy variable would; nothing here prints the settings.
//
// Thread contract: system_proxy_from is pure; system_proxy() reads the
// settings once per process, on first use (thread-safe), and is read-only
// afterwards; automatic_proxy_for may be called from any thread (it waits
// for a server's lookup at most 10 s, once per scheme and host; see
// proxy_script_win.h).

#include <optional>
#include <string>

#include "platform/settings.h"

namespace corvana {

// WinHTTP's answer, as UTF-8.
struct SystemProxyConfig {
  bool auto_detect = false;
  std::string auto_config_url;  // the configuration script's address; empty: none
  std::string proxy;            // the fixed proxy list; empty: none
  std::string bypass;           // its bypass list, ";" or blanks between entries
};

struct SystemProxy {
  std::optional<ProxySettings> proxy;  // no value: no fixed proxy (straight to the server)
  bool automatic = false;              // detection or a script was asked for
  bool auto_detect = false;
  std::string auto_config_url;
};

// The settings the linker takes from `config`:
//  - the proxy list: entries between ";" or blanks, each "host:port" (every
//    scheme: all_proxy) or "scheme=host:port" (http_proxy, https_proxy; other
//    schemes, SOCKS among them, are not spoken and are left out); the first
//    entry of each kind counts; "http://" is put before an entry without a
//    scheme;
//  - the bypass list: entries between ";" or blanks, lower case; "<local>"
//    sets bypass_local.
SystemProxy system_proxy_from(const SystemProxyConfig& config);

// The current user's settings now; no value on POSIX or when they cannot be
// read. One small file per host family.
std::optional<SystemProxyConfig> read_system_proxy_config();

// read_system_proxy_config() turned into settings, once per process.
const SystemProxy& system_proxy();

// The start-up's console line when `system.automatic`.
std::string automatic_proxy_note(const SystemProxy& system);

// What WinHTTP's detection or script (WinHttpGetProxyForUrl) answers for
// `url`, in the form system_proxy_from reads: a proxy list and its bypass
// list, or DIRECT.
struct ScriptAnswer {
  bool direct = false;
  std::string proxy;
  std::string bypass;
};
// The settings that answer means: no proxy for DIRECT (or nothing usable).
ProxySettings proxy_of_script_answer(const ScriptAnswer& answer);

// When system_proxy() asks for detection or a script: the proxy it names for
// `url` (an empty ProxySettings means straight to the server). No value when
// nothing automatic is asked for, on POSIX, or when detection or the script
// fails or gives no answer within 10 s; the first failure is told in one
// console line, and the caller then uses the fixed proxy, if any. Each scheme
// and host is looked up once per process; an answer that comes late serves
// the later connections.
std::optional<ProxySettings> automatic_proxy_for(const std::string& url);

}  // namespace corvana
