#include "platform/run_header.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace corvana {
namespace {

std::string system_name() {
  struct utsname u{};
  if (::uname(&u) != 0) return "unknown system";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string or_text(const std::optional<std::string>& value, const char* unset) {
  return value ? *value : std::string(unset);
}

}  // namespace

std::vector<std::string> run_header_lines(const Settings& s) {
  std::string ports;
  for (const auto& pattern : s.serial_patterns) ports += (ports.empty() ? "" : ":") + pattern;
  return {
      "Corvana linker " + s.version + " starting as process " + std::to_string(::getpid()),
      "Platform: " + std::string(to_string(s.os)) + " build on " + system_name(),
      "Backend: " + s.backend_url,
      "Socket server: " + s.socket_url,
      "Update manifest: " + s.manifest_url,
      "CA file: " + or_text(s.ca_file, "the system store"),
      "Serial ports: " + (ports.empty() ? std::string("COM0..COM29") : ports),
      "Cache folder: " + or_text(s.cache_dir, "none"),
      "Log folder: " + or_text(s.log_dir, "none"),
      "Quality library: " + s.ngb_library,
      "Upload time limit: " + std::to_string(s.upload_timeout.count()) + " s",
      "Update key: " + or_text(s.update_pubkey_file, "embedded"),
  };
}

}  // namespace corvana
