#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <memory>

#include "platform/wide_text.h"

namespace corvana {
namespace {

// WinHTTP hands over strings the caller frees with GlobalFree. The proxy
// text may hold a password: its bytes are overwritten first.
struct GlobalStringDeleter {
  void operator()(wchar_t* text) const noexcept {
    SecureZeroMemory(text, std::wcslen(text) * sizeof(wchar_t));
    GlobalFree(text);
  }
};
using GlobalString = std::unique_ptr<wchar_t, GlobalStringDeleter>;

std::string text_of(const GlobalString& s) { return s ? utf8_of(s.get()) : std::string(); }

}  // namespace

std::optional<SystemProxyConfig> read_system_proxy_config() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG raw{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&raw)) return std::nullopt;
  const GlobalString script(raw.lpszAutoConfigUrl);
  const GlobalString proxy(raw.lpszProxy);
  const GlobalString bypass(raw.lpszProxyBypass);
  SystemProxyConfig config;
  config.auto_detect = raw.fAutoDetect != FALSE;
  config.auto_config_url = text_of(script);
  config.proxy = text_of(proxy);
  config.bypass = text_of(bypass);
  return config;
}

}  // namespace corvana
