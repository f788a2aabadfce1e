#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/console.h"
#include "platform/proxy_script_win.h"
#include "platform/thread_name.h"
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

// WinHTTP's own time limits, where it applies them to the script's fetch
// (under Wine it does not: ProxyScriptLookups bounds every wait itself).
constexpr int kScriptTimeoutMs = 5'000;

// How long a connection waits for its server's lookup.
constexpr std::chrono::seconds kLookupLimit{10};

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
std::optional<ScriptAnswer> ask_winhttp(HINTERNET session, bool auto_detect, const std::string& script_url,
                                        const std::string& url, DWORD& error) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  const std::wstring script = wide_of(script_url);
  // As Windows does with both set: detection first, then the script.
  if (auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script_url.empty()) {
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

std::string fallback_text(bool fixed_proxy) {
  return fixed_proxy ? "the fixed proxy of the Windows settings is used" : "connecting without a proxy";
}

}  // namespace

// What the callers and the lookup thread share, under `mutex`. The thread
// holds its own reference: when it is left to end with the process, nothing
// it touches goes away under it.
struct ProxyScriptLookups::State {
  struct Server {
    std::string url;                     // the first address asked for there
    bool answered = false;               // the lookup has ended
    std::optional<ProxySettings> proxy;  // its answer; no value: it failed
    DWORD error = 0;                     // why it failed
    bool overran = false;                // a caller waited the whole limit for it
  };

  // Fixed at construction.
  bool auto_detect = false;
  std::string script_url;
  bool fixed_proxy = false;
  std::chrono::milliseconds limit{};

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Server> servers;  // node-based: a caller keeps its entry across waits
  std::deque<std::string> queue;          // servers not looked up yet, oldest first
  bool stopping = false;
  bool ended = false;  // the thread has left its loop
  bool told = false;   // the one console line about a failure
};

// One WinHTTP session, the queued servers one after another (WinHTTP under
// Wine runs one script at a time in a process).
void ProxyScriptLookups::run(const std::shared_ptr<State>& state) {
  set_current_thread_name("proxy-script");
  {
    Internet session(WinHttpOpen(L"Corvana linker", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    const DWORD open_error = session ? 0 : GetLastError();
    if (session)
      WinHttpSetTimeouts(session.get(), kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs);
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) break;
      const std::string server = std::move(state->queue.front());
      state->queue.pop_front();
      const std::string url = state->servers[server].url;
      lock.unlock();
      DWORD error = open_error;
      const auto answer =
          session ? ask_winhttp(session.get(), state->auto_detect, state->script_url, url, error) : std::nullopt;
      lock.lock();
      State::Server& entry = state->servers[server];
      entry.answered = true;
      if (answer) entry.proxy = proxy_of_script_answer(*answer);
      entry.error = error;
      state->changed.notify_all();
    }
  }
  std::lock_guard lock(state->mutex);
  state->ended = true;
  state->changed.notify_all();
}

ProxyScriptLookups::ProxyScriptLookups(const SystemProxy& system, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  state_->auto_detect = system.auto_detect;
  state_->script_url = system.auto_config_url;
  state_->fixed_proxy = system.proxy.has_value();
  state_->limit = limit;
  thread_ = std::thread(run, state_);
}

ProxyScriptLookups::~ProxyScriptLookups() {
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    ended = state_->changed.wait_for(lock, kEndWait, [&] { return state_->ended; });
  }
  // A WinHTTP call that never returns cannot be interrupted, and waiting for
  // it would keep the process from ending. Left running, the thread touches
  // nothing of this object's but the state it holds its own reference to.
  if (ended)
    thread_.join();
  else
    thread_.detach();
}

std::optional<ProxySettings> ProxyScriptLookups::lookup(const std::string& url) {
  const std::string server = server_of(url);
  std::string note;
  std::optional<ProxySettings> result;
  {
    std::unique_lock lock(state_->mutex);
    const auto [at, added] = state_->servers.try_emplace(server);
    State::Server& entry = at->second;
    if (added) {
      entry.url = url;
      state_->queue.push_back(server);
      state_->changed.notify_all();
    }
    if (!entry.answered && !entry.overran &&
        !state_->changed.wait_for(lock, state_->limit, [&] { return entry.answered; })) {
      entry.overran = true;
      if (!state_->told)
        note = "Automatic proxy configuration gave no answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(state_->limit).count()) + " s; " +
               fallback_text(state_->fixed_proxy) + " until it does";
      state_->told = true;
    } else if (entry.answered && !entry.proxy && !state_->told) {
      state_->told = true;
      // The script's address is not shown: it may carry a login.
      note = "Automatic proxy configuration found no proxy (WinHTTP error " + std::to_string(entry.error) + "); " +
             fallback_text(state_->fixed_proxy);
    }
    if (entry.answered) result = entry.proxy;
  }
  if (!note.empty()) console_line(note);
  return result;
}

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
  static ProxyScriptLookups lookups(system, kLookupLimit);
  return lookups.lookup(url);
}

}  // namespace corvana
