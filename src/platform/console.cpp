#include "platform/console.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/secret_scrubber.h"

namespace corvana {
namespace {

struct Console {
  std::mutex mutex;
  ConsoleTap* tap = nullptr;
};

Console& console() {
  static Console* const instance = new Console;  // lines may still be written during exit
  return *instance;
}

}  // namespace

void console_line(std::string_view line) {
  std::string whole = scrub_secrets(line);
  whole.push_back('\n');
  const auto when = std::chrono::system_clock::now();
  Console& c = console();
  std::lock_guard lock(c.mutex);
  // A failed write is dropped; the error flag is cleared so that the next
  // line tries again (a reader may come back, a disk may get space).
  if (std::fwrite(whole.data(), 1, whole.size(), stdout) != whole.size() || std::fflush(stdout) != 0)
    std::clearerr(stdout);
  if (c.tap) c.tap->take(when, std::string_view(whole).substr(0, whole.size() - 1));
}

void set_console_tap(ConsoleTap* tap) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.tap = tap;
}

}  // namespace corvana
