#include "platform/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace corvana {

void console_line(std::string_view line) {
  static std::mutex mutex;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvana
