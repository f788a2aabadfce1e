#pragma once
// The MAC installer check through the system's own tools, chosen by the
// platform value rather than the compiler, so its logic runs on any build.
//
// A valid signature is not enough: ad-hoc signatures and any developer's
// certificate pass `codesign --verify`. The installer must be signed by the
// publisher's team (UPDATE_MAC_TEAM_ID, ten letters and digits); without a
// team every installer is refused.
//   app bundle or disk image:
//     codesign --verify --deep --strict
//       -R=anchor apple generic and certificate leaf[subject.OU] = "<team>" <path>
//   package (.pkg, any case):
//     pkgutil --check-signature <path>, whose first certificate must read
//       "Developer ID Installer: <name> (<team>)", then
//     spctl --assess --type install <path>
// Every tool runs with run_and_wait's time limit.
//
// Thread contract: immutable; check() may run on any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/process_spawn.h"
#include "update/signature_check.h"

namespace corvana::update {

// Whether `team` has the form of an Apple team identifier. Anything else is
// refused before it can reach a code requirement.
bool is_mac_team_id(std::string_view team);

struct MacCheckStep {
  std::vector<std::string> argv;
  bool needs_team_certificate = false;  // its output must name the team's installer certificate
};

// The tools to run, in order, for an installer that will be called
// `file_name`, downloaded to `path`, from `team`. `team` must be valid.
std::vector<MacCheckStep> mac_check_steps(const std::string& path, const std::string& file_name,
                                          const std::string& team);

// Whether pkgutil's report names a "Developer ID Installer" certificate of
// `team` as the signer (the first certificate of the chain).
bool pkgutil_names_team(std::string_view report, const std::string& team);

using ProcessRunner =
    std::function<RunResult(const std::vector<std::string>& argv, const RunOptions& options)>;

class MacSignatureCheck final : public SignatureCheck {
 public:
  explicit MacSignatureCheck(std::string team, ProcessRunner run = run_and_wait)
      : team_(std::move(team)), run_(std::move(run)) {}

  // Trusted only when every tool ran and exited with status 0, and the
  // package's certificate names the team.
  Verdict check(const CheckSubject& subject) const override;
  std::optional<std::string> refuses_all() const override;

 private:
  std::string team_;
  ProcessRunner run_;
};

}  // namespace corvana::update
