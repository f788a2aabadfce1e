#pragma once
// One backend exchange off the main thread, for a window that must keep
// painting while it waits (the login, the linked-device list).
//
// The exchange runs on a thread of its own; its result comes back to the
// window's thread as a queued call and `done` runs there. Destroying the
// request cancels the exchange (the stop token reaches the HTTPS client's
// cancel) and joins its thread; a result still queued then is dropped.
//
// Thread contract: made, asked and destroyed on the thread of `context`,
// which must outlive the request (make it a member of that window). The
// exchange runs on the request's own thread.

#include <QObject>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "net/https_client.h"

namespace corvana::gui {

class BackgroundRequest {
 public:
  using Exchange = std::function<net::HttpResult(std::stop_token cancel)>;
  using Done = std::function<void(const net::HttpResult& result)>;

  BackgroundRequest(QObject& context, Exchange exchange, Done done);
  ~BackgroundRequest();

  BackgroundRequest(const BackgroundRequest&) = delete;
  BackgroundRequest& operator=(const BackgroundRequest&) = delete;

  // The answer has not been handed to `done` yet.
  bool pending() const { return !*delivered_; }

 private:
  // Both live on the context's thread only; shared with the queued call so
  // that a call arriving after the request is gone does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<bool> delivered_ = std::make_shared<bool>(false);
  std::jthread thread_;
};

}  // namespace corvana::gui
