#pragma once
// The linker executable as a child process with piped standard streams, for
// the process tests and the start-up benchmark.
//
// Thread contract: one thread owns an instance. The destructor kills and
// reaps a child that is still running.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvana::gui::test {

class AppProcess {
 public:
  // `env` entries "NAME=value" are added to (or replace those of) this
  // process's environment.
  AppProcess(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  void write_stdin(const std::string& text);
  void close_stdin();

  // Reads output until `needle` shows on stdout, the child ends, or `limit`
  // passes; true when the needle was seen.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit);
  // Waits for the end (reading output meanwhile); the exit status, or unset
  // when it did not end in time or died from a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void kill_now();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  enum class Pumped { Data, Nothing, Closed };
  // One poll round of at most `limit`.
  Pumped pump(std::chrono::milliseconds limit);
  void reap(bool block);

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
  bool exited_ = false;
};

// <build>/bin/corvana-linker
std::string linker_executable();

}  // namespace corvana::gui::test
