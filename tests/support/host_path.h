#pragma once
// A path as the Linux test peers see it. Under Wine the tests' folders sit
// on the Z: drive, which maps the Linux root: "Z:/tmp/x" or "Z:\tmp\x" is
// "/tmp/x" there. The host spawner turns arguments and variables itself;
// this is for paths a test writes into a peer's files. Elsewhere the path
// is returned as it is.
//
// Thread contract: pure function.

#include <string>

namespace corvana::test {

inline std::string host_path(std::string path) {
#ifdef _WIN32
  if (path.size() >= 3 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) {
    path.erase(0, 2);
    for (char& c : path)
      if (c == '\\') c = '/';
  }
#endif
  return path;
}

}  // namespace corvana::test
