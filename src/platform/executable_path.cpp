/*
 * Turns the reported location of the running program into the folder that holds it, by text alone,
 * with the platform's rules chosen by a value. A failed report, a path that is not absolute or one
 * ending in a separator gives a reason instead of a folder.
 */
#include "platform/executable_path.h"

namespace corvana {
namespace {

bool is_separator(Os os, char c) { return c == '/' || (os == Os::Win && c == '\\'); }

}  // namespace

bool is_absolute_path(Os os, std::string_view path) {
  if (os != Os::Win) return !path.empty() && path.front() == '/';
  // The separator after the colon is required: "C:\app" passes, "C:app" does not.
  if (path.size() >= 3 && path[1] == ':' && is_separator(os, path[2])) {
    const char d = path[0];
    return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  }
  // "\\server\share\..." and the "\\?\" long-path form.
  return path.size() >= 3 && is_separator(os, path[0]) && is_separator(os, path[1]) &&
         !is_separator(os, path[2]);
}

PathAnswer executable_dir_of(Os os, const PathAnswer& reported) {
  if (!reported.path)
    return {std::nullopt, "the program's own path is unknown: " + reported.error};
  const std::string& path = *reported.path;
  if (!is_absolute_path(os, path))
    return {std::nullopt, "the program's own path is not absolute: \"" + path + "\""};
  std::size_t last = path.size();
  while (last > 0 && !is_separator(os, path[last - 1])) --last;
  if (last == path.size())
    return {std::nullopt, "the program's own path names a folder: \"" + path + "\""};
  // `last` is just past the final separator: drop the separators before the
  // file name, but keep a root ("/" or "C:\").
  std::size_t end = last;
  // "/opt//app" has `last` 6, and `end` goes 6, 5, 4, which leaves "/opt". "C:\app.exe" stops at 3
  // and keeps "C:\", since "C:" alone is not absolute.
  while (end > 1 && is_separator(os, path[end - 1]) && !(os == Os::Win && end == 3 && path[1] == ':'))
    --end;
  return {path.substr(0, end), {}};
}

PathAnswer executable_dir(Os os) { return executable_dir_of(os, host_executable_path()); }

}  // namespace corvana
