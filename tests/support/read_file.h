#pragma once
// The whole of a file as bytes, for tests that check what was written (and
// for /proc entries): empty when the file cannot be read.
//
// Thread contract: none; a plain function.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvana::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace corvana::test
