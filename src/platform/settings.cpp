#include "platform/settings.h"

#include <corvana/build_config.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvana {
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

std::optional<std::string> default_cache_dir(const EnvLookup& env, Os os) {
  switch (os) {
    case Os::Mac: return std::string("/Library/Caches");
    case Os::Win:
      // An empty value would make the result path relative to the working
      // folder: it counts as unset.
      if (auto local = env("LOCALAPPDATA"); local && !local->empty()) return local;
      return std::nullopt;
    case Os::Linux:
      if (auto xdg = env("XDG_CACHE_HOME"); xdg && !xdg->empty()) return *xdg + "/corvana";
      if (auto home = env("HOME"); home && !home->empty()) return *home + "/.cache/corvana";
      return std::string("/tmp/corvana");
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
// the library is expected.
std::string default_ngb_library(Os os, const std::string& exe_dir, const FileExists& exists) {
  std::string beside = join_path(os, exe_dir, ngb_file_name(os));
  if (os != Os::Linux || exists(beside)) return beside;
  if (exists(kSystemNgbLibrary)) return kSystemNgbLibrary;
  return beside;
}

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

bool regular_file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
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

Settings load_settings(const EnvLookup& env, Os os, const std::string& exe_dir,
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
  s.cache_dir = non_empty(env, "CORVANA_CACHE_DIR");
  if (!s.cache_dir) s.cache_dir = default_cache_dir(env, os);
  s.temp_dir = default_temp_dir(env, os);
  if (auto ngb = non_empty(env, "CORVANA_NGB_LIBRARY"))
    s.ngb_library = *ngb;
  else
    s.ngb_library = default_ngb_library(os, exe_dir, exists);
  s.upload_timeout = std::chrono::seconds(build::kUploadTimeoutSeconds);
  if (auto t = non_empty(env, "CORVANA_UPLOAD_TIMEOUT")) {
    char* end = nullptr;
    const long seconds = std::strtol(t->c_str(), &end, 10);
    if (end && *end == '\0' && seconds > 0) s.upload_timeout = std::chrono::seconds(seconds);
  }
  s.update_pubkey_file = non_empty(env, "CORVANA_UPDATE_PUBKEY");
  return s;
}

namespace {
std::optional<std::string> real_env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}
}  // namespace

std::string executable_dir() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, n)).parent_path().string();
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
#endif
}

const Settings& settings() {
  static const Settings loaded = [] {
    Settings s = load_settings(real_env, build_os(), executable_dir());
    if (s.os == Os::Linux && s.cache_dir) {
      std::error_code ec;
      std::filesystem::create_directories(*s.cache_dir, ec);
    }
    return s;
  }();
  return loaded;
}

std::optional<std::string> automation_password() { return real_env("CORVANA_PASSWORD"); }

}  // namespace corvana
