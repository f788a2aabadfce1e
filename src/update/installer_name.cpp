/*
 * Cuts a name down to what follows its last separator and gives no value when that rest could not
 * serve as a plain file name.
 */
#include "update/installer_name.h"

namespace corvana::update {

std::optional<std::string> bare_file_name(std::string_view name) {
  const auto last_separator = name.find_last_of("/\\");
  const std::string_view base =
      last_separator == std::string_view::npos ? name : name.substr(last_separator + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  if (base.find('\0') != std::string_view::npos) return std::nullopt;
  // "dir/C:setup.exe" leaves "C:setup.exe", which Windows would resolve against drive C's current
  // folder.
  const bool drive_prefix = base.size() >= 2 && base[1] == ':' &&
                            ((base[0] >= 'A' && base[0] <= 'Z') || (base[0] >= 'a' && base[0] <= 'z'));
  if (drive_prefix) return std::nullopt;
  return std::string(base);
}

}  // namespace corvana::update
