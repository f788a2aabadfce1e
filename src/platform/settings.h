#pragma once
// Run-time settings: the build constants, each overridable by an environment
// variable. This module is the only place that reads the environment.
//
// Thread contract: settings() is loaded once, on first use, and is read-only
// afterwards; any thread may read it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"

namespace corvana {

// The proxy variables as libcurl reads them, so the websocket takes the same
// way out as the HTTPS requests. Each is the first non-empty value of its
// names; unset means none. When none of them is set, WIN fills the same
// fields from the user's Windows proxy settings (platform/system_proxy.h),
// whose bypass list has a form of its own.
struct ProxySettings {
  std::optional<std::string> http_proxy;   // http_proxy (lower case only: a CGI sets HTTP_PROXY from a request header)
  std::optional<std::string> https_proxy;  // https_proxy, HTTPS_PROXY
  std::optional<std::string> all_proxy;    // all_proxy, ALL_PROXY: when the scheme's own is unset
  std::optional<std::string> no_proxy;     // no_proxy, NO_PROXY
  // The Windows bypass list (net/proxy_bypass.h): lower-case host patterns
  // with "*" wildcards, and "<local>" as `bypass_local`. Empty from the
  // environment.
  std::vector<std::string> bypass;
  bool bypass_local = false;

  bool operator==(const ProxySettings&) const = default;
};

// True when any of the proxy variables is set: the environment then decides
// alone, and the Windows settings are not consulted.
inline bool names_proxy_variables(const ProxySettings& p) {
  return p.http_proxy || p.https_proxy || p.all_proxy || p.no_proxy;
}

struct Settings {
  std::string version;       // CURRENT_VERSION
  Os os = Os::Linux;         // CURRENT_OS
  std::string backend_url;   // CORVANA_BACKEND_URL: scheme://host[:port]
  std::string socket_url;    // CORVANA_SOCKET_URL
  std::string manifest_url;  // CORVANA_MANIFEST_URL
  std::optional<std::string> ca_file;         // CORVANA_CA_FILE; unset: system store
  std::vector<std::string> serial_patterns;   // CORVANA_SERIAL_PORTS (POSIX globs)
  std::optional<std::string> cache_dir;       // CORVANA_CACHE_DIR or a default (cache_folder.h); unset: none usable
  std::string temp_dir;                       // the system's temporary folder
  std::string ngb_library;                    // CORVANA_NGB_LIBRARY, else beside the program or kSystemNgbLibrary
  std::chrono::seconds upload_timeout{25};    // CORVANA_UPLOAD_TIMEOUT
  std::chrono::seconds outbox_retry{60};      // CORVANA_OUTBOX_RETRY: first wait before a saved capture is resent
  std::chrono::days rejected_days{30};        // CORVANA_REJECTED_DAYS: how long outbox/rejected/ keeps a capture
  std::optional<std::string> update_pubkey_file;  // CORVANA_UPDATE_PUBKEY; unset: the embedded key
  std::string update_mac_team_id;       // CORVANA_UPDATE_MAC_TEAM_ID; empty refuses MAC installers
  std::string update_win_publisher;     // CORVANA_UPDATE_WIN_PUBLISHER; empty refuses WIN installers
  std::string update_win_fingerprints;  // CORVANA_UPDATE_WIN_FINGERPRINTS
  ProxySettings proxy;                            // the proxy variables above
  std::optional<std::string> log_dir;  // CORVANA_LOG_DIR; unset on WIN without LOCALAPPDATA
  // CORVANA_LOG_ROTATE_BYTES, for tests that watch the support log rotate.
  std::uint64_t log_rotate_bytes = 5u * 1024 * 1024;
};

// Looks up one environment variable; unset gives no value.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The variable's value; an empty one counts as unset.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name);

// Tells whether a file is there; the quality library lookup asks it.
using FileExists = std::function<bool(const std::string& path)>;

// True when `path` names a regular file (through symbolic links).
bool regular_file_exists(const std::string& path);

// Builds the settings for `os` from `env`, with `exe_dir` as the program's
// own folder (where the quality library lives by default; unset when it is
// unknown, which leaves no path beside the program). Pure but for `exists`,
// which decides where the quality library is found. The cache folder is the
// first candidate, untried.
Settings load_settings(const EnvLookup& env, Os os, const std::optional<std::string>& exe_dir,
                       const FileExists& exists = regular_file_exists);

// The process-wide settings, from the real environment and CURRENT_OS.
// On first use it picks the cache folder that can be written (creating it)
// and finds the program's own folder; either failing prints a console line.
const Settings& settings();

// The proxy variables of the process's environment as they stand now
// (libcurl reads them so, at each request).
ProxySettings environment_proxy();

// The password for automated logins (CORVANA_PASSWORD), taken out of the
// environment: the first call reads it, removes the variable and overwrites
// its bytes where the process's initial environment block held them (what
// /proc/<pid>/environ and core dumps show), so no child ever inherits it and
// no later call sees it. Call it at start-up, before any thread runs. Never
// printed.
std::optional<std::string> take_automation_password();

// `dir` joined with `name` by the platform's separator: a backslash on WIN.
std::string join_path(Os os, const std::string& dir, const std::string& name);

// File name of the signal-quality library on `os`.
std::string ngb_file_name(Os os);

// Where the quality library's own Debian package installs it. LINUX looks
// there when the program's folder has no copy.
inline constexpr const char* kSystemNgbLibrary = "/usr/lib/corvana/libngb_linux.so";

}  // namespace corvana
