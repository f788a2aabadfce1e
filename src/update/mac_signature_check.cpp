#include "update/mac_signature_check.h"

#include <algorithm>
#include <cctype>

namespace corvana::update {
namespace {

bool is_pkg(const std::string& file_name) {
  constexpr std::string_view suffix = ".pkg";
  if (file_name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), file_name.end() - suffix.size(),
                    [](char a, char b) {
                      return a == std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

std::vector<std::string> mac_check_argv(const std::string& path, const std::string& file_name) {
  if (is_pkg(file_name)) return {"pkgutil", "--check-signature", path};
  return {"codesign", "--verify", "--deep", "--strict", path};
}

Verdict MacSignatureCheck::check(const CheckSubject& subject) const {
  const auto argv = mac_check_argv(subject.path, subject.file_name);
  const RunResult run = run_(argv);
  if (!run.exit_status) return Verdict::fail(argv[0] + " did not run: " + run.error);
  if (*run.exit_status != 0)
    return Verdict::fail(argv[0] + " rejected the installer (exit status " +
                         std::to_string(*run.exit_status) + ")");
  return Verdict::pass();
}

}  // namespace corvana::update
