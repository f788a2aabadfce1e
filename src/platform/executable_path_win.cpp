// Windows: the module file name of the process, converted to UTF-8. The
// buffer grows until the whole name fits, so a long path is never cut.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/executable_path.h"
#include "platform/wide_text.h"

namespace corvana {

PathAnswer host_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return {std::nullopt, "GetModuleFileNameW failed with error " + std::to_string(GetLastError())};
    if (n < buffer.size()) {
      return {utf8_of(std::wstring_view(buffer.data(), n)), {}};
    }
    if (buffer.size() >= 32768)
      return {std::nullopt, "the program's own path is longer than Windows allows"};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace corvana
