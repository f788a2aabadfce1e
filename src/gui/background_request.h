#pragma once
// One backend exchange off the main thread, for a window that must keep
// painting while it waits (the login, the linked-device list).
//
// The exchange runs on a thread of its own; its result comes back to the
// window's thread through an inbox and `done` runs there. Destroying the
// request cancels the exchange (the stop token reaches the HTTPS client's
// cancel) and joins its thread; a result still waiting then is dropped.
//
// Thread contract: made, asked and destroyed on the window's thread, which
// runs an event loop. The exchange runs on the request's own thread.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "gui/thread_inbox.h"
#include "net/https_client.h"

namespace corvana::gui {

class BackgroundRequest {
 public:
  using Exchange = std::function<net::HttpResult(std::stop_token cancel)>;
  using Done = std::function<void(const net::HttpResult& result)>;

  BackgroundRequest(Exchange exchange, Done done);
  ~BackgroundRequest();

  BackgroundRequest(const BackgroundRequest&) = delete;
  BackgroundRequest& operator=(const BackgroundRequest&) = delete;

  // The answer has not been handed to `done` yet.
  bool pending() const { return !delivered_; }

 private:
  Done done_;
  bool delivered_ = false;  // the window's thread only
  ThreadInbox inbox_;
  std::jthread thread_;  // last: started when everything above exists
};

// The exchange both windows make: a form posted to `url` within `time_limit`,
// cancelled by the request's stop token. `http` must outlive the request.
BackgroundRequest::Exchange form_post(const net::HttpsClient& http, std::string url, net::FormFields form,
                                      std::chrono::milliseconds time_limit);

}  // namespace corvana::gui
