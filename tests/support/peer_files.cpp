/*
 * Builds paths into the peers folder fixed at compile time, and runs the script there that makes
 * the test certificates, throwing when it fails.
 */
#include "support/peer_files.h"

#include <stdexcept>

#include "support/child_process.h"

#ifndef CORVANA_TEST_PEERS_DIR
#error "CORVANA_TEST_PEERS_DIR must name tests/peers"
#endif

namespace corvana::test {

std::string peer_file(const std::string& name) { return std::string(CORVANA_TEST_PEERS_DIR) + "/" + name; }

void make_test_ca(const std::string& dir) {
  if (!ChildProcess::run({"bash", peer_file("make_test_ca.sh"), dir})) {
    throw std::runtime_error("make_test_ca.sh failed for " + dir);
  }
}

}  // namespace corvana::test
