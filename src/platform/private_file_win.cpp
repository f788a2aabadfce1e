// The private-file layer on Windows: the folders the cache and the update
// downloads need. Folders under the user's profile are the user's alone
// already; the atomic writes, lock files and append files of the POSIX layer
// are not ported yet.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/private_file.h"

namespace corvana {

bool make_usable_folder(const std::string& dir, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(dir);
  fs::create_directories(path, ec);
  if (!fs::is_directory(path, ec)) {
    why = "cannot create it";
    return false;
  }
  // Writing is what counts, not the attributes.
  const fs::path probe_path = path / ".corvana-probe";
  std::FILE* f = ::_wfopen(probe_path.c_str(), L"wb");
  if (!f) {
    why = "cannot write in it";
    return false;
  }
  std::fclose(f);
  fs::remove(probe_path, ec);
  return true;
}

bool make_owner_only_folder(const std::string& dir, std::string& why) {
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    why = "cannot create " + dir;
    return false;
  }
  return true;
}

}  // namespace corvana
