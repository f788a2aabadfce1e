#pragma once
// Runs tasks one at a time, in the order they were posted, on a thread of
// its own.
//
// Thread contract: post(), on_thread() and stop() may be called from any
// thread; stop() and the destructor not from a task (they join the thread).
// A task that throws is logged under the executor's name and the next one
// runs. Tasks posted after stop() are dropped.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvana::net {

class SerialExecutor {
 public:
  // `log_prefix` starts the console line of a task that failed; the thread
  // is named `thread_name` (up to 15 characters) for the system's tools.
  explicit SerialExecutor(std::string log_prefix, const char* thread_name = "executor");
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> task);

  // The caller is the executor's thread, i.e. runs inside a task.
  bool on_thread() const { return std::this_thread::get_id() == id_; }

  // Drops the tasks still queued; waits for the running one.
  void stop() noexcept;

 private:
  void run();

  const std::string log_prefix_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread::id id_;
  std::thread thread_;  // last: starts after the other members exist
};

}  // namespace corvana::net
