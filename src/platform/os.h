#pragma once
// The target platform as a value. The core decides names, paths and choices
// from this value rather than from compiler switches, so the MAC and WIN
// logic can run in tests on any machine. LINUX behaves as MAC except where a
// difference is named.

#include <optional>
#include <string_view>

namespace corvana {

enum class Os { Mac, Win, Linux };

std::string_view to_string(Os os);
std::optional<Os> parse_os(std::string_view text);

// The platform this binary was built for (CURRENT_OS).
Os build_os();

}  // namespace corvana
