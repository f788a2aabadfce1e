#pragma once
// The MAC installer check through the system's own tools, chosen by the
// platform value rather than the compiler, so its logic runs on any build.
//
// Thread contract: immutable; check() may run on any thread.

#include <functional>
#include <string>
#include <vector>

#include "update/process_spawn.h"
#include "update/signature_check.h"

namespace corvana::update {

// pkgutil --check-signature for a .pkg (any case), codesign --verify --deep
// --strict for anything else (a .dmg or an app bundle).
std::vector<std::string> mac_check_argv(const std::string& path, const std::string& file_name);

using ProcessRunner = std::function<RunResult(const std::vector<std::string>& argv)>;

class MacSignatureCheck final : public SignatureCheck {
 public:
  explicit MacSignatureCheck(ProcessRunner run = run_and_wait) : run_(std::move(run)) {}

  // Trusted only when the tool ran and exited with status 0.
  Verdict check(const CheckSubject& subject) const override;

 private:
  ProcessRunner run_;
};

}  // namespace corvana::update
