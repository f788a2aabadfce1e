#include "gui/background_request.h"

#include <QMetaObject>
#include <utility>

namespace corvana::gui {

BackgroundRequest::BackgroundRequest(QObject& context, Exchange exchange, Done done) {
  thread_ = std::jthread([context = &context, exchange = std::move(exchange), done = std::move(done),
                          alive = alive_, delivered = delivered_](std::stop_token stop) mutable {
    net::HttpResult result = exchange(stop);
    QMetaObject::invokeMethod(
        context,
        [alive, delivered, done = std::move(done), result = std::move(result)] {
          if (!*alive) return;
          *delivered = true;
          done(result);
        },
        Qt::QueuedConnection);
  });
}

BackgroundRequest::~BackgroundRequest() {
  *alive_ = false;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvana::gui
