#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

#include "platform/console.h"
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

struct InternetCloser {
  void operator()(HINTERNET h) const noexcept { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// A fetch of the script that hangs must not hold a connection (or the
// closing of the window that waits for it) for long.
constexpr int kScriptTimeoutMs = 5'000;

// "scheme://host[:port]": what a lookup is kept under. A script may decide
// by the whole address, but the linker's addresses on one server share
// their way out.
std::string server_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

// Runs detection or the script for `url`; no value, with `error` set, when
// it cannot.
std::optional<ScriptAnswer> ask_winhttp(HINTERNET session, const SystemProxy& system, const std::string& url,
                                        DWORD& error) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  const std::wstring script = wide_of(system.auto_config_url);
  // As Windows does with both set: detection first, then the script.
  if (system.auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!system.auto_config_url.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, wide_of(url).c_str(), &options, &info)) {
    error = GetLastError();
    return std::nullopt;
  }
  const GlobalString proxy(info.lpszProxy);
  const GlobalString bypass(info.lpszProxyBypass);
  ScriptAnswer answer;
  answer.direct = info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy;
  answer.proxy = text_of(proxy);
  answer.bypass = text_of(bypass);
  return answer;
}

// The lookups of one process: one WinHTTP session, each server's answer
// kept. The lock is held across a lookup, so that two connections to one
// server run the script once.
class AutomaticProxy {
 public:
  std::optional<ProxySettings> lookup(const SystemProxy& system, const std::string& url) {
    std::lock_guard lock(mutex_);
    const std::string server = server_of(url);
    if (const auto known = found_.find(server); known != found_.end()) return known->second;
    if (!session_) {
      session_.reset(WinHttpOpen(L"Corvana linker", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
      if (session_)
        WinHttpSetTimeouts(session_.get(), kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs);
    }
    DWORD error = session_ ? 0 : GetLastError();
    const auto answer = session_ ? ask_winhttp(session_.get(), system, url, error) : std::nullopt;
    std::optional<ProxySettings> found;
    if (answer) {
      found = proxy_of_script_answer(*answer);
    } else if (!told_) {
      told_ = true;
      // The script's address is not shown: it may carry a login.
      console_line("Automatic proxy configuration found no proxy (WinHTTP error " + std::to_string(error) + "); " +
                   (system.proxy ? "the fixed proxy of the Windows settings is used"
                                 : "connecting without a proxy"));
    }
    found_.emplace(server, found);
    return found;
  }

 private:
  std::mutex mutex_;
  Internet session_;
  std::map<std::string, std::optional<ProxySettings>> found_;
  bool told_ = false;
};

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

std::optional<ProxySettings> automatic_proxy_for(const std::string& url) {
  const SystemProxy& system = system_proxy();
  if (!system.automatic) return std::nullopt;
  static AutomaticProxy lookups;
  return lookups.lookup(system, url);
}

}  // namespace corvana
