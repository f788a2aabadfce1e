/*
 * Turns the argument list into options in one pass from left to right. The first unacceptable
 * argument ends the pass with a reason and no options, and a repeated flag keeps its last value.
 */
#include "gui/command_line.h"

namespace corvana::gui {

const char* command_line_usage() {
  return "usage: corvana-linker [--user NAME [--password-stdin]] [--device SERNO] [--connect] "
         "[--unattended] [--accept-update] | --version";
}

CommandLineResult parse_command_line(std::span<const std::string> args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument whatever it looks like and advances `i` past it: `--user --connect`
    // sets the user to "--connect" and leaves `connect` false.
    const auto value = [&](std::optional<std::string>& into) -> bool {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (arg == "--user") {
      if (!value(out.user)) return {std::nullopt, "--user needs a name"};
    } else if (arg == "--device") {
      if (!value(out.device)) return {std::nullopt, "--device needs a serial number"};
    } else if (arg == "--password-stdin") {
      out.password_stdin = true;
    } else if (arg == "--connect") {
      out.connect = true;
    } else if (arg == "--unattended") {
      out.unattended = true;
    } else if (arg == "--accept-update") {
      out.accept_update = true;
    } else if (arg == "--version") {
      out.version = true;
    } else if (arg == "--password" || arg.starts_with("--password=")) {
      return {std::nullopt,
              "passwords are not taken from the command line: set CORVANA_PASSWORD or use "
              "--password-stdin"};
    } else if (arg.starts_with("--")) {
      // Cut at '=' so that a value is not echoed: `--key=abc` reports `--key`. Without '=', find
      // gives npos and the whole flag is kept.
      return {std::nullopt, "unknown flag: " + arg.substr(0, arg.find('='))};
    } else {
      // Not echoed: a stray word may well be a password typed by mistake.
      return {std::nullopt, "unexpected argument at position " + std::to_string(i + 1)};
    }
  }
  return {out, {}};
}

}  // namespace corvana::gui
