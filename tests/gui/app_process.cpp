#include "app_process.h"

#include <cstdlib>

namespace corvana::gui::test {

std::string linker_executable() {
  const char* build = std::getenv("CORVANA_BINARY_DIR");
  return std::string(build ? build : ".") + "/bin/corvana-linker";
}

AppProcess::AppProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = corvana::test::ChildProcess(
      {.argv = std::move(argv), .env = env, .pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
}

}  // namespace corvana::gui::test
