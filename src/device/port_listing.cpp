/*
 * Expands glob patterns into a list of distinct paths, keeping the order of first appearance.
 */
#include "device/port_listing.h"

#include <algorithm>

#ifndef _WIN32
#include <glob.h>
#endif

namespace corvana {

std::vector<std::string> list_port_files(const std::vector<std::string>& patterns) {
  std::vector<std::string> files;
#ifndef _WIN32
  for (const std::string& pattern : patterns) {
    glob_t found{};
    // A nonzero result, which includes no match, adds nothing, and the loop goes on to the next
    // pattern.
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        std::string file = found.gl_pathv[i];
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
      }
    }
    ::globfree(&found);
  }
#else
  (void)patterns;
#endif
  return files;
}

}  // namespace corvana
