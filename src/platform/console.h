#pragma once
// Console diagnostics: whole lines on standard output.
//
// Thread contract: callable from any thread. Each call writes one complete
// line and flushes, so lines of different threads never interleave and a
// reader on a pipe sees each line as soon as it is written.

#include <string_view>

namespace corvana {

void console_line(std::string_view line);

}  // namespace corvana
