#pragma once
// The linker executable as a child process with piped standard streams, for
// the process tests and the start-up benchmark.
//
// Thread contract: one thread owns an instance. The destructor kills and
// reaps a child that is still running.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace corvana::gui::test {

class AppProcess {
 public:
  // `env` entries "NAME=value" are added to (or replace those of) this
  // process's environment. Unless `env` names them, the linker gets folders
  // of its own: the runtime folder (its single-instance lock), the
  // configuration folder (the remembered user name) and the support log's
  // folder, so that linkers of tests running at once never meet.
  AppProcess(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env);
  ~AppProcess() { kill_now(); }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  void write_stdin(const std::string& text) { child_.write_stdin(text); }
  void close_stdin() { child_.close_stdin(); }

  // Reads output until `needle` shows on stdout, the child ends, or `limit`
  // passes; true when the needle was seen.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    return child_.wait_for_output(needle, limit);
  }
  // Waits for the end (reading output meanwhile); the exit status, or unset
  // when it did not end in time or died from a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!child_.wait_exit(limit)) return std::nullopt;
    return child_.exit_code();
  }
  void kill_now() { child_.stop(std::chrono::milliseconds(0)); }

  const std::string& out() const { return child_.output(); }
  const std::string& err() const { return child_.errors(); }
  pid_t pid() const { return child_.pid(); }
  void signal(int sig) const { child_.signal(sig); }

  // The folders made for this linker (unused where `env` named its own).
  std::string runtime_dir() const { return home_ / "run"; }
  std::string log_dir() const { return home_ / "log"; }

 private:
  corvana::test::TempDir home_{"corvana-app"};
  corvana::test::ChildProcess child_;
};

// <build>/bin/corvana-linker (.exe on Windows)
std::string linker_executable();

}  // namespace corvana::gui::test
