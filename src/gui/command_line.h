#pragma once
// The automation flags of the executable, for tests, the demo and unattended
// use. They drive the same handlers a click runs.
//
//   --user NAME        fill the login entries and press LOGIN; the password
//                      comes from CORVANA_PASSWORD or, with --password-stdin,
//                      from the first line of standard input
//   --password-stdin
//   --device SERNO     select that device once the main window is built
//   --connect          press Connect once the main window is shown
//   --unattended       information boxes print a console line and close by
//                      themselves after 3 s
//   --accept-update    accept the update offer without a click
//   --version          print "corvana-linker <version>" and end; no window,
//                      no network, no single-instance lock
//
// A password is never taken from a flag: command lines are visible to every
// user of the machine.
//
// Thread contract: pure function.

#include <optional>
#include <span>
#include <string>

namespace corvana::gui {

struct CommandLine {
  std::optional<std::string> user;
  bool password_stdin = false;
  std::optional<std::string> device;
  bool connect = false;
  bool unattended = false;
  bool accept_update = false;
  bool version = false;
};

struct CommandLineResult {
  std::optional<CommandLine> options;  // unset when the arguments are wrong
  std::string error;                   // why, for standard error
};

// `args` without the program name.
CommandLineResult parse_command_line(std::span<const std::string> args);

// One line describing the flags.
const char* command_line_usage();

}  // namespace corvana::gui
