/*
 * Turns environment variables into an ordered list of folders and picks the first one that a probe
 * accepts. cache_folder_candidates() puts the preferred folder first, choose_cache_folder() probes
 * the list and words the console line, and resolve_cache_folder() supplies the real probe and
 * prints. The environment and the probe are passed in, so the choice itself depends only on its
 * arguments.
 */
#include "platform/cache_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/console.h"
#include "platform/private_file.h"

namespace corvana {
namespace {

std::string temp_folder(const EnvLookup& env, Os os) {
  for (const char* name : {"TMPDIR", "TMP", "TEMP"})
    if (auto v = non_empty(env, name)) return *v;
  // Reached only when none of the three variables has a usable value.
  return os == Os::Win ? "C:\\Windows\\Temp" : "/tmp";
}

}  // namespace

std::optional<std::string> preferred_cache_folder(const EnvLookup& env, Os os) {
  // The explicit folder is taken as it is, with no subfolder added, on every platform.
  if (auto explicit_dir = non_empty(env, "CORVANA_CACHE_DIR")) return explicit_dir;
  switch (os) {
    case Os::Mac:
      if (auto home = non_empty(env, "HOME")) return join_path(os, *home, "Library/Caches/Corvana");
      return std::nullopt;
    case Os::Linux:
      if (auto xdg = non_empty(env, "XDG_CACHE_HOME")) return join_path(os, *xdg, "corvana");
      if (auto home = non_empty(env, "HOME")) return join_path(os, *home, ".cache/corvana");
      return std::nullopt;
    case Os::Win:
      // An empty value would make the result path relative to the working
      // folder: it counts as unset.
      return non_empty(env, "LOCALAPPDATA");
  }
  return std::nullopt;
}

std::vector<std::string> cache_folder_candidates(const EnvLookup& env, Os os) {
  std::vector<std::string> out;
  const auto add = [&out](std::optional<std::string> dir) {
    // A folder reached by two routes is listed once, at its earlier place, so it is not probed
    // twice.
    if (dir && !dir->empty() && std::find(out.begin(), out.end(), *dir) == out.end())
      out.push_back(std::move(*dir));
  };
  add(preferred_cache_folder(env, os));
  // With an explicit folder, the platform's default is the first fallback.
  if (non_empty(env, "CORVANA_CACHE_DIR")) {
    // The explicit variable would win again in preferred_cache_folder(), so this lookup hides it
    // and passes other names through. The result is the platform's default.
    const EnvLookup without_explicit = [&env](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "CORVANA_CACHE_DIR") return std::nullopt;
      return env(name);
    };
    add(preferred_cache_folder(without_explicit, os));
  }
  switch (os) {
    case Os::Mac: add(join_path(os, temp_folder(env, os), "corvana")); break;
    // Fixed on Linux: unlike on the other two platforms, TMPDIR, TMP and TEMP are not consulted.
    case Os::Linux: add(std::string("/tmp/corvana")); break;
    case Os::Win: add(temp_folder(env, os)); break;
  }
  return out;
}

CacheFolderChoice choose_cache_folder(const EnvLookup& env, Os os, const FolderProbe& probe) {
  const auto preferred = preferred_cache_folder(env, os);
  const std::string first =
      preferred ? *preferred
                : std::string(os == Os::Win ? "%LOCALAPPDATA%" : "~") + " (not set)";
  CacheFolderChoice choice;
  // Stays "not set" when there is no preferred folder; otherwise the probe's reason for that
  // folder replaces it. Reasons for later candidates are not reported.
  std::string first_why = "not set";
  for (const std::string& candidate : cache_folder_candidates(env, os)) {
    std::string why;
    if (probe(candidate, why)) {
      choice.dir = candidate;
      // Success with the preferred folder is silent. If it fails and the second candidate works,
      // the line names the first, its reason and the second.
      if (!preferred || candidate != *preferred)
        choice.console = "Cache folder " + first + " cannot be used (" + first_why + "): using " + candidate;
      return choice;
    }
    if (preferred && candidate == *preferred) first_why = why;
  }
  // dir stays unset here, which is how the caller learns that no candidate worked.
  choice.console = "No cache folder can be used: " + first + " (" + first_why + ")";
  return choice;
}

std::optional<std::string> resolve_cache_folder(const EnvLookup& env, Os os) {
  CacheFolderChoice choice = choose_cache_folder(env, os, make_usable_folder);
  if (choice.console) console_line(*choice.console);
  return choice.dir;
}

}  // namespace corvana
