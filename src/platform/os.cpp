/*
 * Maps the platform value to fixed names and back, and derives the build's own platform from a
 * configured name.
 */
#include "platform/os.h"

#include <corvana/build_config.h>

namespace corvana {

std::string_view to_string(Os os) {
  switch (os) {
    case Os::Mac: return "MAC";
    case Os::Win: return "WIN";
    case Os::Linux: return "LINUX";
  }
  return "LINUX";
}

// The match is exact, so "mac" gives no value.
std::optional<Os> parse_os(std::string_view text) {
  if (text == "MAC") return Os::Mac;
  if (text == "WIN") return Os::Win;
  if (text == "LINUX") return Os::Linux;
  return std::nullopt;
}

Os build_os() {
  // Parsed once, on the first call; an unknown name counts as Linux.
  static const Os os = parse_os(build::kCurrentOs).value_or(Os::Linux);
  return os;
}

}  // namespace corvana
