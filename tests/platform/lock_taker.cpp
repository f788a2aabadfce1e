// Test helper: another process that wants the lock file named by its
// argument, as a second linker does. Tries it once through the private-file
// layer and prints "taken", "busy" or "unusable", then lives on (holding
// the lock when it took it) until its standard input ends or it is killed.
#include <cstdio>

#include "platform/private_file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  bool busy = false;
  const corvana::LockFile lock = corvana::LockFile::try_take(argv[1], busy);
  std::puts(lock ? "taken" : busy ? "busy" : "unusable");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
