/*
 * Judges a downloaded MAC installer by running the system's signing tools on it. check() first
 * asks refuses_all(), so a missing or malformed team ends the check before a tool starts. It then
 * takes the steps of mac_check_steps() in order and stops at the first failure. Only the pkgutil
 * step has its output captured, and pkgutil_names_team() looks there for the signer's team.
 */
#include "update/mac_signature_check.h"

#include <algorithm>
#include <cctype>

namespace corvana::update {
namespace {

bool is_pkg(const std::string& file_name) {
  constexpr std::string_view suffix = ".pkg";
  if (file_name.size() < suffix.size()) return false;
  // The size test above keeps this start inside the string. Only the name's side is lowered, so
  // "Setup.PKG" matches too.
  return std::equal(suffix.begin(), suffix.end(), file_name.end() - suffix.size(),
                    [](char a, char b) {
                      return a == std::tolower(static_cast<unsigned char>(b));
                    });
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_mac_team_id(std::string_view team) {
  return team.size() == 10 && std::all_of(team.begin(), team.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::vector<MacCheckStep> mac_check_steps(const std::string& path, const std::string& file_name,
                                          const std::string& team) {
  if (is_pkg(file_name))
    return {{{"pkgutil", "--check-signature", path}, true},
            {{"spctl", "--assess", "--type", "install", path}, false}};
  // The team goes between the quotes unescaped, so it must be valid: capital letters and digits
  // cannot end the quoted string.
  return {{{"codesign", "--verify", "--deep", "--strict",
            "-R=anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"", path},
           false}};
}

bool pkgutil_names_team(std::string_view report, const std::string& team) {
  // The chain is listed leaf first: "1. Developer ID Installer: Name (TEAM)".
  constexpr std::string_view leaf = "1. Developer ID Installer: ";
  const std::string suffix = "(" + team + ")";
  while (!report.empty()) {
    const auto end = report.find('\n');
    const std::string_view line = trimmed(report.substr(0, end));
    // A last line without a newline empties the report, which ends the loop.
    report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
    // The first entry decides; later certificates are not considered. With a ten-character team
    // the fixed parts take 27 + 12 characters, so the line needs at least 40, which leaves room
    // for a name.
    if (line.starts_with("1. "))
      return line.starts_with(leaf) && line.size() > leaf.size() + suffix.size() && line.ends_with(suffix);
  }
  return false;
}

std::optional<std::string> MacSignatureCheck::refuses_all() const {
  if (team_.empty()) return "no publisher team is set for MAC installers (UPDATE_MAC_TEAM_ID is empty)";
  if (!is_mac_team_id(team_))
    return "UPDATE_MAC_TEAM_ID is not a team identifier (ten capital letters and digits)";
  return std::nullopt;
}

Verdict MacSignatureCheck::check(const CheckSubject& subject) const {
  if (auto refused = refuses_all()) return Verdict::fail(*refused);
  for (const MacCheckStep& step : mac_check_steps(subject.path, subject.file_name, team_)) {
    RunOptions options;
    options.capture_output = step.needs_team_certificate;
    options.cancel = subject.cancel;
    const RunResult run = run_(step.argv, options);
    const std::string& tool = step.argv[0];
    // A tool that gave no exit status gave no verdict, so the installer is refused.
    if (!run.exit_status) return Verdict::fail(tool + " did not run: " + run.error);
    if (*run.exit_status != 0)
      return Verdict::fail(tool + " rejected the installer (exit status " +
                           std::to_string(*run.exit_status) + ")");
    if (step.needs_team_certificate && !pkgutil_names_team(run.output, team_))
      return Verdict::fail("the package is not signed with a Developer ID Installer certificate of team " +
                           team_);
  }
  return Verdict::pass();
}

}  // namespace corvana::update
