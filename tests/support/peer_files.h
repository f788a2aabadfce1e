#pragma once
// The test peers' programs (tests/peers) and the throwaway CA they serve with.
//
// Thread contract: free functions, safe from any thread.

#include <string>

namespace corvana::test {

// tests/peers/<name>
std::string peer_file(const std::string& name);

// Makes a throwaway CA in `dir` (ca.pem, server.pem/key for localhost and
// 127.0.0.1, wrong_host.pem/key, other_ca.pem); throws std::runtime_error
// when that fails.
void make_test_ca(const std::string& dir);

}  // namespace corvana::test
