/*
 * Puts together the argument list and environment of one linker run and hands both to a
 * ChildProcess with all three standard streams piped. The runtime folder is made and narrowed
 * before that hand-over, and defaults give way to the caller's own entries.
 */
#include "app_process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace corvana::gui::test {

std::string linker_executable() {
  const char* build = std::getenv("CORVANA_BINARY_DIR");
#ifdef _WIN32
  return std::string(build ? build : ".") + "/bin/corvana-linker.exe";
#else
  return std::string(build ? build : ".") + "/bin/corvana-linker";
#endif
}

AppProcess::AppProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  std::vector<std::string> environment;
  // The "=" is part of the match, so a longer name that merely begins with XDG_RUNTIME_DIR does
  // not suppress that default.
  const auto named = [&env](const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.starts_with(name + "="); });
  };
  // Qt wants the runtime folder private (0700, as mkdtemp makes it).
  std::filesystem::create_directory(runtime_dir());
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  const std::pair<const char*, std::string> defaults[] = {
      {"XDG_RUNTIME_DIR", runtime_dir()},
      {"XDG_CONFIG_HOME", home_ / "config"},
      {"CORVANA_LOG_DIR", log_dir()},
  };
  // These defaults are only names of folders: the log folder is not created here, so a test may
  // take its existence as a sign that the linker started its log.
  for (const auto& [name, value] : defaults)
    if (!named(name)) environment.push_back(std::string(name) + "=" + value);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = corvana::test::ChildProcess({.argv = std::move(argv),
                                        .env = std::move(environment),
                                        .pipe_stdin = true,
                                        .pipe_stdout = true,
                                        .pipe_stderr = true});
}

}  // namespace corvana::gui::test
