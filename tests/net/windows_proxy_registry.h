#pragma once
// Test fixture: the current user's proxy settings written where Windows
// keeps them, for the fixture's lifetime. WinHTTP (on Windows and under
// Wine) reads the binary connection settings; the Internet Settings values
// the settings dialog writes beside them are set too.
//
// The settings are this process's alone: the fixture points the process's
// HKEY_CURRENT_USER at a key of its own (RegOverridePredefKey) and writes
// there, which is what WinHTTP in this process then reads (under Wine, where
// these tests run). Every test program of a run shares one Wine prefix, so
// settings written into the user's real key would reach every other linker
// started meanwhile (and stay behind if the program were killed); with the
// private key, programs that set different proxies also run side by side.
// The key is removed, and HKEY_CURRENT_USER given back, when the fixture
// ends. While it lives, the process sees nothing else of the user's
// registry.
//
// Thread contract: one thread constructs and destroys it; at most one lives
// in a process at a time.

// Winsock first: the test support brings it in, and it must precede windows.h.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/wide_text.h"

namespace corvana::test {

namespace proxy_registry {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

struct KeyCloser {
  void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

inline Key create_key(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot create the registry key " + utf8_of(path));
  return Key(key);
}

inline void set_value(const wchar_t* key_path, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
  const Key key = create_key(HKEY_CURRENT_USER, key_path);
  if (::RegSetValueExW(key.get(), name, 0, type, data.data(), static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
    throw std::runtime_error("cannot set the registry value " + utf8_of(name));
}

// HKEY_CURRENT_USER of this process pointed at a fresh key under the user's
// own, for the object's lifetime.
class PrivateCurrentUser {
 public:
  PrivateCurrentUser()
      : path_(L"Software\\Corvana tests\\proxy-settings-" + std::to_wstring(::GetCurrentProcessId())) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());  // a killed run's, under a reused process id
    key_ = create_key(HKEY_CURRENT_USER, path_);
    if (::RegOverridePredefKey(HKEY_CURRENT_USER, key_.get()) != ERROR_SUCCESS) {
      key_.reset();
      ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
      throw std::runtime_error("cannot give the process a registry of its own (RegOverridePredefKey)");
    }
  }
  ~PrivateCurrentUser() {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    key_.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Corvana tests");  // only once it is empty
  }
  PrivateCurrentUser(const PrivateCurrentUser&) = delete;
  PrivateCurrentUser& operator=(const PrivateCurrentUser&) = delete;

 private:
  std::wstring path_;
  Key key_;
};

inline std::vector<BYTE> dword(std::uint32_t v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

inline std::vector<BYTE> wide_string(const std::string& text) {
  const std::wstring w = wide_of(text);
  const auto* bytes = reinterpret_cast<const BYTE*>(w.c_str());
  return std::vector<BYTE>(bytes, bytes + (w.size() + 1) * sizeof(wchar_t));
}

// The connection settings as Windows' own dialog stores them: version, a
// change counter, the flags (1 direct, 2 a fixed proxy, 4 a configuration
// script), then the proxy, its bypass list and the script's address, each as
// a length and single-byte text.
inline std::vector<BYTE> connection_settings(std::uint32_t flags, const std::string& proxy,
                                             const std::string& bypass, const std::string& script) {
  std::vector<BYTE> out;
  const auto append = [&](const std::vector<BYTE>& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  const auto text = [&](const std::string& s) {
    append(dword(static_cast<std::uint32_t>(s.size())));
    out.insert(out.end(), s.begin(), s.end());
  };
  append(dword(0x46));
  append(dword(1));
  append(dword(flags));
  text(proxy);
  text(bypass);
  text(script);
  out.resize(out.size() + 32, 0);
  return out;
}

}  // namespace proxy_registry

// The system's settings apply only while no proxy variable is set: unsets
// every one of them in this process.
inline void clear_proxy_variables() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"})
    ::_putenv_s(v, "");
}

class WindowsProxySettings {
 public:
  struct Fixed {
    std::string proxy;
    std::string bypass;
  };
  struct Script {
    std::string url;
  };

  explicit WindowsProxySettings(const Fixed& fixed) {
    using namespace proxy_registry;
    set_value(kInternetSettings, L"ProxyEnable", REG_DWORD, dword(1));
    set_value(kInternetSettings, L"ProxyServer", REG_SZ, wide_string(fixed.proxy));
    set_value(kInternetSettings, L"ProxyOverride", REG_SZ, wide_string(fixed.bypass));
    set_value(kConnections, L"DefaultConnectionSettings", REG_BINARY,
              connection_settings(1 | 2, fixed.proxy, fixed.bypass, ""));
  }

  explicit WindowsProxySettings(const Script& script) {
    using namespace proxy_registry;
    set_value(kInternetSettings, L"ProxyEnable", REG_DWORD, dword(0));
    set_value(kInternetSettings, L"ProxyServer", REG_SZ, wide_string(""));
    set_value(kInternetSettings, L"AutoConfigURL", REG_SZ, wide_string(script.url));
    set_value(kConnections, L"DefaultConnectionSettings", REG_BINARY,
              connection_settings(1 | 4, "", "", script.url));
  }

 private:
  proxy_registry::PrivateCurrentUser private_;  // first: the values go into it
};

}  // namespace corvana::test
