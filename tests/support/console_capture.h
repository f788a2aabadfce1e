#pragma once
// The console lines written while it lives, as the console's tap receives
// them: already scrubbed, whole, in the order they were written. Standard
// output itself is left alone.
//
// The console has one tap, so a capture must not live at the same time as
// another tap (the support log's tests tap the console themselves). Output
// that does not pass through console_line (standard error, a child's output)
// is not seen here.
//
// When the running test has failed by the time the capture ends, what it
// captured goes to standard error, so that the failure shows the console.
//
// Thread contract: take() runs on whichever thread writes a console line
// (under the console's lock); every other member may run on any thread, and
// wait_for blocks the caller until the lines arrive or the time is up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace corvana::test {

class ConsoleCapture final : public ConsoleTap {
 public:
  ConsoleCapture() { set_console_tap(this); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  ~ConsoleCapture() {
    set_console_tap(nullptr);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "---- console ----\n%s----\n", text().c_str());
  }

  void take(std::chrono::system_clock::time_point, std::string_view line) override {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    arrived_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The lines as standard output shows them: each ended by a newline.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& line : lines_) out += line + '\n';
    return out;
  }

  bool has_line(const std::string& line) const { return count(line) > 0; }

  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return count_locked(line);
  }

  // Waits until `line` has been written `times` times; false when `timeout`
  // passes first.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::size_t times = 1) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return count_locked(line) >= times; });
  }

 private:
  std::size_t count_locked(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

}  // namespace corvana::test
