#include "update/installer_launch.h"

namespace corvana::update {

std::vector<std::string> installer_launch_argv(Os os, const std::string& installer_path) {
  switch (os) {
    case Os::Win: return {installer_path};
    case Os::Mac: return {"open", installer_path};
    case Os::Linux: return {"xdg-open", installer_path};
  }
  return {"xdg-open", installer_path};
}

Launcher system_launcher() { return spawn_detached; }

}  // namespace corvana::update
