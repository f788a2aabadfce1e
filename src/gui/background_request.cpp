/*
 * Runs one blocking exchange on a worker thread and passes its result through the inbox to the
 * callback; form_post builds such an exchange.
 */
#include "gui/background_request.h"

#include <utility>

namespace corvana::gui {

BackgroundRequest::BackgroundRequest(Exchange exchange, Done done) : done_(std::move(done)) {
  thread_ = std::jthread([this, exchange = std::move(exchange)](std::stop_token stop) {
    // The exchange runs here on the worker, before the post; only the finished result crosses
    // threads.
    inbox_.post([this, result = exchange(stop)] {
      delivered_ = true;
      // `done` may end this request (a window that closes on the answer).
      const Done deliver = done_;
      deliver(result);
    });
  });
}

BackgroundRequest::~BackgroundRequest() {
  // Stop comes before join, otherwise the join would last until the exchange ended by itself.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

BackgroundRequest::Exchange form_post(const net::HttpsClient& http, std::string url, net::FormFields form,
                                      std::chrono::milliseconds time_limit) {
  return [&http, url = std::move(url), form = std::move(form), time_limit](std::stop_token cancel) {
    net::HttpLimits limits;
    limits.total = time_limit;
    limits.cancel = cancel;
    return http.post_form(url, form, limits);
  };
}

}  // namespace corvana::gui
