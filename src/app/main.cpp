#include <corvana/build_config.h>

#include <string>

#include "platform/console.h"

int main() {
  corvana::console_line(std::string("Corvana linker ") + corvana::build::kCurrentVersion);
  return 0;
}
