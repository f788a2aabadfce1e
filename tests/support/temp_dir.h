#pragma once
// A fresh directory for one test or fixture (device links, CA files, caches),
// removed with its contents on destruction.
//
// Thread contract: immutable after construction; one thread destroys it.

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvana::test {

class TempDir {
 public:
  // The directory is <system temp>/<prefix>-XXXXXX.
  explicit TempDir(const std::string& prefix = "corvana-test") {
#ifdef _WIN32
    // No mkdtemp: a random name, created exclusively (create_directory is
    // false for a name that exists).
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%08x", random());
      const auto candidate = std::filesystem::temp_directory_path() / (prefix + suffix);
      if (std::filesystem::create_directory(candidate)) path_ = candidate.generic_string();
    }
    if (path_.empty()) throw std::runtime_error("TempDir: cannot create a folder for " + prefix);
#else
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvana::test
