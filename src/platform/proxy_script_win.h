#pragma once
// Windows only: the detection or configuration-script lookups
// (WinHttpGetProxyForUrl) of one process, each wait for one of them bounded.
//
// WinHTTP's lookup cannot be cancelled and is not bounded by the session's
// time limits everywhere: under Wine it fetches the script through a session
// of its own, and a script server that takes the connection but never
// answers holds the call for good (still waiting after 400 s, measured). A
// script may also loop, and detection may wait on the name service. So the
// calls run on one thread of this object's, one after another, and a caller
// waits for its server's answer at most `limit`:
//  - each server ("scheme://host[:port]") is looked up once; its answer is
//    kept for the run, also one that comes after its caller stopped waiting;
//  - a caller that stops waiting, and one whose lookup fails, gets no value
//    (it falls back to the fixed proxy, if any); the first of those is told
//    in one console line, which never shows the script's address;
//  - a server whose lookup has already kept a caller waiting for the whole
//    limit is not waited for again until its answer comes: a call that never
//    returns costs each server one wait, not one per connection.
//
// Thread contract: lookup() may be called from any thread; the object is
// destroyed once no lookup() runs. The destructor waits kEndWait for the
// lookup thread to end and joins it; a WinHTTP call that still has not
// returned by then cannot be stopped, so the thread is left to end with the
// process (it owns what it still touches, shared with no caller).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/settings.h"
#include "platform/system_proxy.h"

namespace corvana {

class ProxyScriptLookups {
 public:
  static constexpr std::chrono::milliseconds kEndWait{2'000};

  // `system` asks for detection, a script, or both; its fixed proxy only
  // changes what the console line says the fallback is.
  ProxyScriptLookups(const SystemProxy& system, std::chrono::milliseconds limit);
  ~ProxyScriptLookups();
  ProxyScriptLookups(const ProxyScriptLookups&) = delete;
  ProxyScriptLookups& operator=(const ProxyScriptLookups&) = delete;

  // The proxy the lookup names for `url`'s server (an empty ProxySettings:
  // straight to the server); no value when it failed or gave no answer in
  // time.
  std::optional<ProxySettings> lookup(const std::string& url);

 private:
  struct State;
  // The lookup thread's body.
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvana
