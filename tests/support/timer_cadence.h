#pragma once
// The longest pause of a 20 ms timer on the main thread while it runs: how
// long the event loop was kept from painting. Qt test targets only.

#include <QTimer>
#include <algorithm>
#include <chrono>

namespace corvana::test {

class TimerCadence {
 public:
  TimerCadence() {
    QObject::connect(&tick_, &QTimer::timeout, [this] {
      const auto now = std::chrono::steady_clock::now();
      widest_ = std::max(widest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_));
      last_ = now;
    });
    tick_.start(20);
  }
  std::chrono::milliseconds widest() const { return widest_; }

 private:
  QTimer tick_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds widest_{0};
};

}  // namespace corvana::test
