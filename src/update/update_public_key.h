#pragma once
// The public key that checks LINUX installer signatures. Releases embed their
// own key at build time (UPDATE_PUBLIC_KEY); a PEM file named by the setting
// CORVANA_UPDATE_PUBKEY replaces it, which tests use with a key pair of their
// own.
//
// Thread contract: free functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace corvana::update {

// The PEM text compiled into this build.
std::string_view embedded_update_public_key();

struct PublicKeyText {
  std::optional<std::string> pem;
  std::string error;  // when there is no PEM text
};

// The content of `file` when it is set, else the embedded key.
PublicKeyText load_update_public_key(const std::optional<std::string>& file);

}  // namespace corvana::update
