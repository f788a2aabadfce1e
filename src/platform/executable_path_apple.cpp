// macOS has no /proc: dyld names the executable, possibly through links or
// with "." and ".." parts, so the answer is made canonical with realpath.
#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/executable_path.h"

namespace corvana {

PathAnswer host_executable_path() {
  std::uint32_t size = 1024;
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    buffer.resize(size);  // `size` now holds the length needed
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
      return {std::nullopt, "_NSGetExecutablePath failed"};
  }
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(buffer.data(), nullptr));
  if (!resolved)
    return {std::nullopt, std::string("realpath of ") + buffer.data() + ": " + std::strerror(errno)};
  return {std::string(resolved.get()), {}};
}

}  // namespace corvana
