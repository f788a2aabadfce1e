#pragma once
// What the publisher check compares, read from a signer certificate: the
// subject's common name and the SHA-256 fingerprint of the certificate.
//
// The fingerprint is computed from the certificate's encoded bytes. The
// store's cached SHA-256 property cannot be relied on: a certificate taken
// from a signature (and any store that never cached it) has none, and a
// correctly signed installer would be refused.
//
// Windows builds only. Pure apart from the system's hashing; any thread.

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <optional>

#include "update/publisher_check.h"

namespace corvana::update {

// No value when the certificate has no subject common name or cannot be
// hashed.
std::optional<SignerIdentity> certificate_identity(const CERT_CONTEXT& cert);

}  // namespace corvana::update
#endif  // _WIN32
