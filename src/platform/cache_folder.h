#pragma once
// The cache folder: where the capture result file, the outbox and update
// downloads live. It must be a folder this user can write, or every capture
// is lost at its end stage, so the choice is made once at start-up by trying
// candidates in order and taking the first that can be used:
//
//   CORVANA_CACHE_DIR when set, then the platform's default, then its fallback:
//   MAC    ~/Library/Caches/Corvana, then <temporary folder>/corvana
//   LINUX  $XDG_CACHE_HOME/corvana or else ~/.cache/corvana, then /tmp/corvana
//   WIN    %LOCALAPPDATA%, then the temporary folder
//
// The MAC default is per-user: the shared /Library/Caches is writable by
// administrators only. A folder the linker creates gets mode 0700. When the
// first candidate cannot be used, one console line names it, why, and the
// folder used instead.
//
// Thread contract: free functions without shared state; any thread. The
// folder probe touches the file system.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/settings.h"

namespace corvana {

// The folder the settings name: CORVANA_CACHE_DIR, else the platform's
// default (the first of its list above); unset when its variable is.
std::optional<std::string> preferred_cache_folder(const EnvLookup& env, Os os);

// The candidates for `os` in the order they are tried (unset ones skipped).
std::vector<std::string> cache_folder_candidates(const EnvLookup& env, Os os);

// Makes `dir` usable when it can (platform/private_file.h has the real
// one); false with the reason in `why` otherwise.
using FolderProbe = std::function<bool(const std::string& dir, std::string& why)>;

struct CacheFolderChoice {
  std::optional<std::string> dir;      // unset: no candidate can be used
  std::optional<std::string> console;  // the line to print, when there is one
};

// Pure apart from `probe`: the first usable candidate.
CacheFolderChoice choose_cache_folder(const EnvLookup& env, Os os, const FolderProbe& probe);

// choose_cache_folder with the real probe; prints the console line.
std::optional<std::string> resolve_cache_folder(const EnvLookup& env, Os os);

}  // namespace corvana
