#pragma once
// Starting other programs from an argument vector. Nothing here goes through
// a shell, so a path with blanks, quotes or ';' stays one argument.
//
// POSIX: posix_spawnp (argv[0] is looked up in PATH). Windows: CreateProcessW
// with a command line quoted so that the child's parser gives back the same
// vector; a program name holding a '"' cannot be written that way and is
// refused.
//
// Children start with every signal at its default disposition and an empty
// signal mask, whatever this program ignores or blocks (it ignores SIGPIPE;
// a tool that inherited that would not end on a closed pipe).
//
// Thread contract: free functions; any thread. run_and_wait starts one
// helper thread per call, which it joins before it returns.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace corvana::update {

struct SpawnResult {
  bool started = false;
  long process_id = 0;  // when started
  std::string error;    // when not started
};

// Starts argv without waiting for it. The child gets a session of its own,
// so it outlives this program and its terminal.
SpawnResult spawn_detached(const std::vector<std::string>& argv);

struct RunResult {
  std::optional<int> exit_status;  // unset when it did not start, was killed or ran out of time
  std::string error;               // why there is no exit status
  std::string output;              // its standard output, when asked for (at most kRunOutputCap bytes)
};

// No checking tool may hold the update for ever.
inline constexpr std::chrono::seconds kRunTimeLimit{30};
inline constexpr std::size_t kRunOutputCap = 64 * 1024;

struct RunOptions {
  std::chrono::milliseconds time_limit = kRunTimeLimit;
  bool capture_output = false;  // else standard output is discarded
  std::stop_token cancel;       // a stop request ends the child like the time limit
};

// Runs argv to its end; its standard error is discarded. Past the time limit,
// or on a stop request, the child (and its process group) gets SIGTERM, then
// SIGKILL two seconds later, and the result has no exit status. On Windows
// the child and everything it starts run in a job object of their own: the
// limit or a stop terminates the job at once, and whatever the child left
// running ends when the call returns. Its standard input reads nothing.
RunResult run_and_wait(const std::vector<std::string>& argv, const RunOptions& options = {});

#ifdef _WIN32
// The command line that CommandLineToArgvW (and the C runtime) splits back
// into argv. No value for an empty argv or a program name holding a '"'.
std::optional<std::wstring> windows_command_line(const std::vector<std::wstring>& argv);
#endif

}  // namespace corvana::update
