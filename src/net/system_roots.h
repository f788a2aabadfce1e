#pragma once
// The certificate authorities the system trusts, for a TLS client that was
// given no CA file of its own.
//
// POSIX: OpenSSL's default verify paths (the distribution's bundle).
// Windows: those paths name nothing there, so the certificates of the
// user's and the machine's ROOT stores are added to the OpenSSL context;
// libcurl gets the same through its context callback.
//
// Thread contract: free functions; any thread, each on its own context or
// handle.

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef void CURL;

namespace corvana::net {

// Loads the system's trusted roots into `ctx`. False with `why` set when
// none could be loaded.
bool load_system_roots(SSL_CTX* ctx, std::string& why);

// Makes a libcurl handle without a CA file of its own trust the system's
// roots (a no-op where libcurl's built-in default already does).
void use_system_roots(CURL* handle);

}  // namespace corvana::net
