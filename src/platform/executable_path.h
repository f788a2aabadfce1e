#pragma once
// Where the running program lives. The quality library is delivered beside
// the program, so its default path is built from this folder and must be
// absolute: a relative path would be resolved against whatever folder the
// program was started from, and the loader refuses it.
//
// The system call that names the executable differs per platform and lives in
// one small file each (executable_path_linux.cpp, _apple.cpp, _win.cpp),
// picked by the build for the host. What is done with the answer is decided
// here from the `Os` value, so every platform's rules run in the tests.
//
// Thread contract: free functions without shared state; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace corvana {

// A path, or why there is none.
struct PathAnswer {
  std::optional<std::string> path;
  std::string error;
};

// Host call: the full path of the running executable as the system reports
// it (UTF-8; links resolved where the system leaves them in).
PathAnswer host_executable_path();

// Whether `path` is absolute on `os`: "/..." on POSIX; "X:\..." (either
// separator) or a "\\server\share" path on WIN.
bool is_absolute_path(Os os, std::string_view path);

// Pure: the folder holding the executable at `reported`. An unset, empty or
// relative path is an error, never "." or the working folder.
PathAnswer executable_dir_of(Os os, const PathAnswer& reported);

// executable_dir_of(os, host_executable_path()).
PathAnswer executable_dir(Os os);

}  // namespace corvana
