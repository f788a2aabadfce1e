/*
 * Feeds a mutex-guarded task queue to one worker thread, which sleeps on a condition variable
 * until a task or the stop flag arrives.
 */
#include "net/serial_executor.h"

#include <exception>
#include <utility>

#include "platform/console.h"
#include "platform/thread_name.h"

namespace corvana::net {

SerialExecutor::SerialExecutor(std::string log_prefix, const char* thread_name)
    : log_prefix_(std::move(log_prefix)), thread_([this, thread_name] {
        set_current_thread_name(thread_name);
        run();
      }) {
  // Tasks can only be posted once the constructor has returned, so on_thread() inside a task finds
  // id_ set.
  id_ = thread_.get_id();
}

SerialExecutor::~SerialExecutor() { stop(); }

void SerialExecutor::post(std::function<void()> task) {
  {
    std::lock_guard lk(m_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SerialExecutor::stop() noexcept {
  {
    std::lock_guard lk(m_);
    if (stopped_) return;
    stopped_ = true;
    tasks_.clear();
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::run() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [this] { return stopped_ || !tasks_.empty(); });
    if (stopped_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, so the task can post() more work without deadlocking.
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      console_line(log_prefix_ + "handler failed: " + e.what());
    } catch (...) {
      console_line(log_prefix_ + "handler failed");
    }
    lk.lock();
  }
}

}  // namespace corvana::net
