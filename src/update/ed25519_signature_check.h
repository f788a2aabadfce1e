#pragma once
// The LINUX installer check: a detached Ed25519 signature (64 raw bytes, as
// `openssl pkeyutl -sign -rawin` writes it) published beside the installer,
// at its address with ".sig" added to the path (before any query string),
// verified against the update public key.
//
// The signed message is the version text, a newline, then the installer's
// bytes: a signature covers one installer as one version, so an old signed
// installer cannot be served again as a newer one. Ed25519 signs the whole
// message in one pass, so it is built in memory.
//
// Thread contract: immutable; check() may run on any thread.

#include <span>
#include <string>
#include <string_view>

#include "net/https_client.h"
#include "update/signature_check.h"

namespace corvana::update {

inline constexpr std::size_t kEd25519SignatureSize = 64;

// Pure: whether `signature` signs `data` under the Ed25519 key in `public_key_pem`.
Verdict verify_ed25519(std::string_view public_key_pem, std::span<const unsigned char> data,
                       std::span<const unsigned char> signature);

// verify_ed25519 over `prefix` followed by the content of the file at `path`.
Verdict verify_ed25519_file(std::string_view public_key_pem, const std::string& path,
                            std::span<const unsigned char> signature, std::string_view prefix = {});

// The message prefix that binds an installer to `version`: "<version>\n".
std::string signed_version_prefix(std::string_view version);

// Where the signature of the installer at `installer_url` is published:
// ".sig" added to its path, before any query string or fragment.
std::string signature_url(std::string_view installer_url);

// Limits of the signature request: it is tiny, so the whole exchange is bounded.
net::HttpLimits signature_request_limits();

class Ed25519SignatureCheck final : public SignatureCheck {
 public:
  // `client` must outlive the check.
  Ed25519SignatureCheck(const net::HttpsClient& client, std::string public_key_pem,
                        net::HttpLimits limits = signature_request_limits())
      : client_(client), public_key_pem_(std::move(public_key_pem)), limits_(limits) {}

  Verdict check(const CheckSubject& subject) const override;

 private:
  const net::HttpsClient& client_;
  std::string public_key_pem_;
  net::HttpLimits limits_;
};

}  // namespace corvana::update
