// Test helper: takes CORVANA_PASSWORD the way the linker does at start-up,
// then reports what is left of it: in getenv, in this process's initial
// environment block (/proc/self/environ) and in a child started through the
// linker's own spawn path. Prints one "name=value" line per finding.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/settings.h"
#include "update/process_spawn.h"

int main() {
  const auto taken = corvana::take_automation_password();
  std::printf("taken=%s\n", taken ? taken->c_str() : "(none)");
  std::printf("getenv=%s\n", std::getenv("CORVANA_PASSWORD") ? "set" : "unset");
  std::printf("taken_again=%s\n", corvana::take_automation_password() ? "yes" : "no");

  std::ifstream in("/proc/self/environ", std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("block_has_name=%d\n", block.find("CORVANA_PASSWORD") != std::string::npos);
  std::printf("block_has_value=%d\n",
              taken && !taken->empty() && block.find(*taken) != std::string::npos);

  // Exit status 0 when the child sees no trace of the variable.
  const auto child = corvana::update::run_and_wait(
      {"/bin/sh", "-c", "test -z \"${CORVANA_PASSWORD+set}\" && ! grep -qa CORVANA_PASSWORD /proc/$$/environ"});
  std::printf("child_clean=%d\n", child.exit_status == std::optional<int>(0));
  return 0;
}
