#pragma once
// The WIN installer check: Authenticode through WinVerifyTrust. It exists
// only in a Windows build.
//
// Thread contract: immutable; check() may run on any thread.

#include <memory>

#include "update/signature_check.h"

namespace corvana::update {

#ifdef _WIN32
// Trusted when the file carries a valid Authenticode signature whose chain
// ends in a trusted root and whose certificates are not revoked.
std::unique_ptr<SignatureCheck> make_authenticode_check();
#endif

}  // namespace corvana::update
