#include "gui/background_request.h"

#include <utility>

namespace corvana::gui {

BackgroundRequest::BackgroundRequest(Exchange exchange, Done done) : done_(std::move(done)) {
  thread_ = std::jthread([this, exchange = std::move(exchange)](std::stop_token stop) {
    inbox_.post([this, result = exchange(stop)] {
      delivered_ = true;
      // `done` may end this request (a window that closes on the answer).
      const Done deliver = done_;
      deliver(result);
    });
  });
}

BackgroundRequest::~BackgroundRequest() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvana::gui
