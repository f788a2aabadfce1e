#pragma once
// Backend answers as the HTTPS client hands them over, for the tests of the
// code that reads them.

#include <cstddef>
#include <string>
#include <utility>

#include "net/https_client.h"

namespace corvana::test {

// An answer that arrived with `status` and `body`.
inline net::HttpResult answer(long status, std::string body) {
  return {net::HttpError::None, {}, status, std::move(body)};
}

// `depth` arrays around nothing: [[...]].
inline std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace corvana::test
