#pragma once
// Handing the checked installer over to the system: WIN runs the installer
// file itself, with no arguments, through the shell (ShellExecuteExW), as a
// double click would, so an installer that asks to run elevated gets the
// consent prompt instead of a refusal; MAC runs "open <path>", LINUX runs
// "xdg-open <path>". The program does not wait for it.
//
// Thread contract: free functions; any thread. The launcher is injectable so
// that tests see the hand-over without starting an installer.

#include <functional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "update/process_spawn.h"

namespace corvana::update {

std::vector<std::string> installer_launch_argv(Os os, const std::string& installer_path);

// Starts an argument vector without waiting for it.
using Launcher = std::function<SpawnResult(const std::vector<std::string>& argv)>;

// The real one: on Windows a single path is run through the shell, anything
// else through spawn_detached; elsewhere spawn_detached.
Launcher system_launcher();

}  // namespace corvana::update
