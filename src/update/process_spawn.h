#pragma once
// Starting other programs from an argument vector. Nothing here goes through
// a shell, so a path with blanks, quotes or ';' stays one argument.
//
// POSIX: posix_spawnp (argv[0] is looked up in PATH). Windows: CreateProcessW
// with a command line quoted so that the child's parser gives back the same
// vector.
//
// Thread contract: free functions; any thread.

#include <optional>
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
  std::optional<int> exit_status;  // unset when it did not start or was killed
  std::string error;               // why there is no exit status
};

// Runs argv to its end with its standard output and error discarded.
RunResult run_and_wait(const std::vector<std::string>& argv);

#ifdef _WIN32
// The command line that CommandLineToArgvW splits back into argv.
std::wstring windows_command_line(const std::vector<std::wstring>& argv);
#endif

}  // namespace corvana::update
