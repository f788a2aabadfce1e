#include "platform/settings.h"

#include <corvana/build_config.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <system_error>
#ifdef _WIN32
#include <windows.h>

#include <cstring>
#else
#include <unistd.h>

extern char** environ;
#endif

#include "platform/cache_folder.h"
#include "platform/console.h"
#include "platform/executable_path.h"
#include "platform/system_proxy.h"
#include "platform/wide_text.h"

namespace corvana {

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

namespace {

std::vector<std::string> split_patterns(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    auto end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> default_patterns(Os os) {
  switch (os) {
    case Os::Mac: return {"/dev/tty.usb*"};
    case Os::Linux: return {"/dev/ttyUSB*", "/dev/ttyACM*"};
    case Os::Win: return {};  // WIN tries COM0..COM29 by name
  }
  return {};
}

std::optional<std::string> default_log_dir(const EnvLookup& env, Os os) {
  const auto home = non_empty(env, "HOME");
  switch (os) {
    case Os::Mac:
      if (home) return *home + "/Library/Logs/Corvana";
      return std::nullopt;
    case Os::Win:
      if (auto local = non_empty(env, "LOCALAPPDATA")) return *local + "\\Corvana\\Logs";
      return std::nullopt;
    case Os::Linux:
      if (auto state = non_empty(env, "XDG_STATE_HOME")) return *state + "/corvana";
      if (home) return *home + "/.local/state/corvana";
      return std::nullopt;
  }
  return std::nullopt;
}

std::string default_temp_dir(const EnvLookup& env, Os os) {
  const char* names[] = {"TMPDIR", "TMP", "TEMP"};
  for (const char* name : names)
    if (auto v = env(name); v && !v->empty()) return *v;
  return os == Os::Win ? "C:\\Windows\\Temp" : "/tmp";
}

// The program's own folder first (a copy delivered beside the program
// wins); on LINUX then where the library's own package puts it. With
// neither there, the program's folder, so a load failure names the place
// the library is expected. Without the program's own folder there is no
// path beside it: the empty path is refused by the loader, where a bare
// name would be searched for.
std::string default_ngb_library(Os os, const std::optional<std::string>& exe_dir,
                                const FileExists& exists) {
  std::string beside = exe_dir ? join_path(os, *exe_dir, ngb_file_name(os)) : std::string();
  if (os != Os::Linux || (exe_dir && exists(beside))) return beside;
  if (exists(kSystemNgbLibrary)) return kSystemNgbLibrary;
  return beside;
}

ProxySettings load_proxy_settings(const EnvLookup& env) {
  const auto first = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names)
      if (auto v = non_empty(env, name)) return v;
    return std::nullopt;
  };
  ProxySettings p;
  p.http_proxy = first({"http_proxy"});
  p.https_proxy = first({"https_proxy", "HTTPS_PROXY"});
  p.all_proxy = first({"all_proxy", "ALL_PROXY"});
  p.no_proxy = first({"no_proxy", "NO_PROXY"});
  return p;
}

// A whole number above 0 and at most `most`; anything else leaves the
// build's value.
long positive_number(const EnvLookup& env, const char* name, long build_value, long most) {
  if (auto t = non_empty(env, name)) {
    char* end = nullptr;
    const long n = std::strtol(t->c_str(), &end, 10);
    if (end && *end == '\0' && n > 0 && n <= most) return n;
  }
  return build_value;
}

std::chrono::seconds positive_seconds(const EnvLookup& env, const char* name, long build_value) {
  return std::chrono::seconds(positive_number(env, name, build_value, std::numeric_limits<long>::max()));
}

// Days of keeping; beyond a century the clock arithmetic of the sweep would
// come near its range, and nobody means more.
constexpr long kMostDays = 36500;

}  // namespace

bool regular_file_exists(const std::string& path) {
  std::error_code ec;
  // UTF-8 text; a plain std::string would be read in the ANSI code page on
  // Windows.
  return std::filesystem::is_regular_file(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

std::string join_path(Os os, const std::string& dir, const std::string& name) {
  const char sep = os == Os::Win ? '\\' : '/';
  if (dir.empty()) return name;
  if (dir.back() == sep) return dir + name;
  return dir + sep + name;
}

std::string ngb_file_name(Os os) {
  switch (os) {
    case Os::Mac: return "libngb_mac_universal.dylib";
    case Os::Win: return "libngb_windows.so";
    case Os::Linux: return "libngb_linux.so";
  }
  return "libngb_linux.so";
}

Settings load_settings(const EnvLookup& env, Os os, const std::optional<std::string>& exe_dir,
                       const FileExists& exists) {
  Settings s;
  s.version = build::kCurrentVersion;
  s.os = os;
  s.backend_url = non_empty(env, "CORVANA_BACKEND_URL").value_or(build::kBackendUrl);
  while (!s.backend_url.empty() && s.backend_url.back() == '/') s.backend_url.pop_back();
  s.socket_url = non_empty(env, "CORVANA_SOCKET_URL").value_or(build::kSocketUrl);
  s.manifest_url = non_empty(env, "CORVANA_MANIFEST_URL").value_or(build::kManifestUrl);
  s.ca_file = non_empty(env, "CORVANA_CA_FILE");
  if (auto ports = non_empty(env, "CORVANA_SERIAL_PORTS"))
    s.serial_patterns = split_patterns(*ports);
  else
    s.serial_patterns = default_patterns(os);
  s.cache_dir = preferred_cache_folder(env, os);
  s.temp_dir = default_temp_dir(env, os);
  if (auto ngb = non_empty(env, "CORVANA_NGB_LIBRARY"))
    s.ngb_library = *ngb;
  else
    s.ngb_library = default_ngb_library(os, exe_dir, exists);
  s.upload_timeout = positive_seconds(env, "CORVANA_UPLOAD_TIMEOUT", build::kUploadTimeoutSeconds);
  s.outbox_retry = positive_seconds(env, "CORVANA_OUTBOX_RETRY", build::kOutboxRetrySeconds);
  s.rejected_days = std::chrono::days(positive_number(env, "CORVANA_REJECTED_DAYS", build::kRejectedDays, kMostDays));
  s.update_pubkey_file = non_empty(env, "CORVANA_UPDATE_PUBKEY");
  s.update_mac_team_id = non_empty(env, "CORVANA_UPDATE_MAC_TEAM_ID").value_or(build::kUpdateMacTeamId);
  s.update_win_publisher = non_empty(env, "CORVANA_UPDATE_WIN_PUBLISHER").value_or(build::kUpdateWinPublisher);
  s.update_win_fingerprints =
      non_empty(env, "CORVANA_UPDATE_WIN_FINGERPRINTS").value_or(build::kUpdateWinFingerprints);
  s.proxy = load_proxy_settings(env);
  s.log_dir = non_empty(env, "CORVANA_LOG_DIR");
  if (!s.log_dir) s.log_dir = default_log_dir(env, os);
  if (auto bytes = non_empty(env, "CORVANA_LOG_ROTATE_BYTES")) {
    char* end = nullptr;
    // strtoull would take "-1" for the largest number: digits only.
    const bool digits = (*bytes)[0] >= '0' && (*bytes)[0] <= '9';
    const unsigned long long n = std::strtoull(bytes->c_str(), &end, 10);
    if (digits && end && *end == '\0' && n > 0) s.log_rotate_bytes = n;
  }
  return s;
}

namespace {
#ifdef _WIN32
// The variable's value as UTF-8, read from the process's UTF-16 block:
// getenv would give it in the ANSI code page, where a folder under a user
// name outside that code page is lost. `wipe` overwrites the UTF-16 copy
// once converted.
std::optional<std::string> wide_env(const wchar_t* name, bool wipe) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);  // with the closing NUL; 0 when unset
  if (size == 0) return std::nullopt;
  std::wstring buffer(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, buffer.data(), size);
  std::optional<std::string> value;
  if (length < size) value = utf8_of(std::wstring_view(buffer.data(), length));
  if (wipe) SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
  return value;
}

std::optional<std::string> real_env(const char* name) {
  // The names are ASCII.
  return wide_env(std::wstring(name, name + std::strlen(name)).c_str(), false);
}
#else
std::optional<std::string> real_env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}
#endif
}  // namespace

ProxySettings environment_proxy() { return load_proxy_settings(real_env); }

const Settings& settings() {
  static const Settings loaded = [] {
    const PathAnswer exe_dir = executable_dir(build_os());
    if (!exe_dir.path) console_line("Cannot locate the signal-quality library: " + exe_dir.error);
    Settings s = load_settings(real_env, build_os(), exe_dir.path);
    s.cache_dir = resolve_cache_folder(real_env, s.os);
    if (!names_proxy_variables(s.proxy)) {
      const SystemProxy& system = system_proxy();
      if (system.proxy) s.proxy = *system.proxy;
      if (system.automatic) console_line(automatic_proxy_note(system));
    }
    return s;
  }();
  return loaded;
}

#ifdef _WIN32
namespace {

constexpr std::wstring_view kPasswordName = L"CORVANA_PASSWORD";

// "CORVANA_PASSWORD=...", the name in any case: Windows reads names so.
template <class Char>
bool names_password(const Char* entry) {
  for (std::size_t i = 0; i < kPasswordName.size(); ++i) {
    Char c = entry[i];
    if (c >= Char('a') && c <= Char('z')) c = static_cast<Char>(c - Char('a') + Char('A'));
    if (c != static_cast<Char>(kPasswordName[i])) return false;  // also at the closing NUL
  }
  return entry[kPasswordName.size()] == Char('=');
}

template <class Char>
bool holds_password(Char** entries) {
  for (Char** e = entries; e && *e; ++e)
    if (names_password(*e)) return true;
  return false;
}

template <class Char>
void wipe_password_values(Char** entries) {
  for (Char** e = entries; e && *e; ++e) {
    if (!names_password(*e)) continue;
    volatile Char* p = *e + kPasswordName.size() + 1;
    while (*p) *p++ = Char(0);
  }
}

}  // namespace

std::optional<std::string> take_automation_password() {
  // As UTF-16 from the process's block, so a password outside the ANSI code
  // page arrives whole.
  std::optional<std::string> value = wide_env(kPasswordName.data(), true);
  // The C runtime keeps copies of its own (narrow, and wide once asked for)
  // and frees an entry that _putenv_s removes: the value is overwritten
  // before the removal, never after. The name stays, so that the removal
  // still finds the entry.
  wipe_password_values(_environ);
  wipe_password_values(_wenviron);
  // One removal per entry; a name set twice (in two cases) needs two.
  for (int guard = 0; guard < 16 && (holds_password(_environ) || holds_password(_wenviron)); ++guard)
    _putenv_s("CORVANA_PASSWORD", "");
  // The process's own block, which every child inherits.
  for (int guard = 0; guard < 16 && GetEnvironmentVariableW(kPasswordName.data(), nullptr, 0) > 0; ++guard)
    SetEnvironmentVariableW(kPasswordName.data(), nullptr);
  return value;
}
#else
std::optional<std::string> take_automation_password() {
  static constexpr std::string_view kName = "CORVANA_PASSWORD";
  std::optional<std::string> value;
  std::vector<char*> entries;  // every "CORVANA_PASSWORD=..." string, also repeated ones
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > kName.size() && entry.starts_with(kName) && entry[kName.size()] == '=') {
      if (!value) value = std::string(entry.substr(kName.size() + 1));
      entries.push_back(*e);
    }
  }
  // unsetenv drops the pointers (all of them); the bytes stay where they
  // were, in the initial block, until they are overwritten here.
  ::unsetenv(kName.data());
  for (char* entry : entries) {
    volatile char* p = entry;
    while (*p) *p++ = '\0';
  }
  return value;
}
#endif

}  // namespace corvana
