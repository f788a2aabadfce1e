/*
 * Builds the path for a test's saved image in a screenshots folder, creating it first; without
 * CORVANA_BINARY_DIR it's relative.
 */
#include <cstdlib>
#include <filesystem>

#include "gui_fixture.h"

namespace corvana::gui::test {

std::string render_path(const std::string& name) {
  const char* build = std::getenv("CORVANA_BINARY_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(build ? build : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

}  // namespace corvana::gui::test
