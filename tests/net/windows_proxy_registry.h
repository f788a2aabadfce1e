#pragma once
// Test fixture: the current user's proxy settings written where Windows
// keeps them, for the fixture's lifetime; the former values come back when
// it ends. WinHTTP (on Windows and under Wine) reads the binary connection
// settings; the Internet Settings values the settings dialog writes beside
// them are set too.
//
// Thread contract: one thread constructs and destroys it.

// Winsock first: the test support brings it in, and it must precede windows.h.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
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

inline Key open_key(const wchar_t* path) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("cannot open the registry key " + utf8_of(path));
  return Key(key);
}

// One registry value of the current user, set for the object's lifetime; the
// value it had (or its absence) comes back at the end.
class RegistryValue {
 public:
  RegistryValue(const wchar_t* key_path, const wchar_t* name, DWORD type, const std::vector<BYTE>& data)
      : key_(open_key(key_path)), name_(name) {
    DWORD size = 0;
    if (::RegQueryValueExW(key_.get(), name, nullptr, &old_type_, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size);
      ::RegQueryValueExW(key_.get(), name, nullptr, &old_type_, old_->data(), &size);
      old_->resize(size);
    }
    if (::RegSetValueExW(key_.get(), name, 0, type, data.data(), static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
      throw std::runtime_error("cannot set the registry value " + utf8_of(name));
  }
  ~RegistryValue() {
    if (old_)
      ::RegSetValueExW(key_.get(), name_.c_str(), 0, old_type_, old_->data(), static_cast<DWORD>(old_->size()));
    else
      ::RegDeleteValueW(key_.get(), name_.c_str());
  }
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

 private:
  Key key_;
  std::wstring name_;
  DWORD old_type_ = 0;
  std::optional<std::vector<BYTE>> old_;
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

  explicit WindowsProxySettings(const Fixed& fixed)
      : enable_(proxy_registry::kInternetSettings, L"ProxyEnable", REG_DWORD, proxy_registry::dword(1)),
        server_(proxy_registry::kInternetSettings, L"ProxyServer", REG_SZ, proxy_registry::wide_string(fixed.proxy)),
        extra_(proxy_registry::kInternetSettings, L"ProxyOverride", REG_SZ,
               proxy_registry::wide_string(fixed.bypass)),
        connection_(proxy_registry::kConnections, L"DefaultConnectionSettings", REG_BINARY,
                    proxy_registry::connection_settings(1 | 2, fixed.proxy, fixed.bypass, "")) {}

  explicit WindowsProxySettings(const Script& script)
      : enable_(proxy_registry::kInternetSettings, L"ProxyEnable", REG_DWORD, proxy_registry::dword(0)),
        server_(proxy_registry::kInternetSettings, L"ProxyServer", REG_SZ, proxy_registry::wide_string("")),
        extra_(proxy_registry::kInternetSettings, L"AutoConfigURL", REG_SZ, proxy_registry::wide_string(script.url)),
        connection_(proxy_registry::kConnections, L"DefaultConnectionSettings", REG_BINARY,
                    proxy_registry::connection_settings(1 | 4, "", "", script.url)) {}

 private:
  proxy_registry::RegistryValue enable_;
  proxy_registry::RegistryValue server_;
  proxy_registry::RegistryValue extra_;  // the bypass list, or the script's address
  proxy_registry::RegistryValue connection_;
};

}  // namespace corvana::test
