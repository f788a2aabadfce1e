// Linux (and other systems with procfs): the kernel's link to the executable.
#include <filesystem>
#include <system_error>

#include "platform/executable_path.h"

namespace corvana {

PathAnswer host_executable_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {std::nullopt, "cannot read /proc/self/exe: " + ec.message()};
  return {exe.string(), {}};
}

}  // namespace corvana
