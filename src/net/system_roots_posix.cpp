#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/system_roots.h"

namespace corvana::net {

bool load_system_roots(SSL_CTX* ctx, std::string& why) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return true;
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  why = text;
  return false;
}

// libcurl's own default (its CA bundle path, set at its build) is the
// distribution's bundle already.
void use_system_roots(CURL*) {}

}  // namespace corvana::net
