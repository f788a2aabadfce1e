#pragma once
// Candidate device files for the pulse device on MAC and LINUX.

#include <string>
#include <vector>

namespace corvana {

// The files matching each glob pattern in turn, each pattern's matches in
// the order the directory listing gives them (unsorted). A file matched by
// two patterns is listed once. On Windows the list is always empty: ports
// are tried by their COM names instead.
std::vector<std::string> list_port_files(const std::vector<std::string>& patterns);

}  // namespace corvana
