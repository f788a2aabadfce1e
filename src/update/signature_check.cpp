#include "update/signature_check.h"

#include "update/authenticode_check.h"
#include "update/ed25519_signature_check.h"
#include "update/mac_signature_check.h"
#include "update/update_public_key.h"

namespace corvana::update {
namespace {

// Stands in where no check can be made, so that an unchecked installer is
// refused rather than let through.
class RefusingCheck final : public SignatureCheck {
 public:
  explicit RefusingCheck(std::string reason) : reason_(std::move(reason)) {}
  Verdict check(const CheckSubject&) const override { return Verdict::fail(reason_); }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<SignatureCheck> make_signature_check(
    Os os, const net::HttpsClient& client, const std::optional<std::string>& public_key_file) {
  switch (os) {
    case Os::Win:
#ifdef _WIN32
      return make_authenticode_check();
#else
      return std::make_unique<RefusingCheck>("Authenticode checks need a Windows build");
#endif
    case Os::Mac: return std::make_unique<MacSignatureCheck>();
    case Os::Linux: {
      PublicKeyText key = load_update_public_key(public_key_file);
      if (!key.pem) return std::make_unique<RefusingCheck>(key.error);
      return std::make_unique<Ed25519SignatureCheck>(client, std::move(*key.pem));
    }
  }
  return std::make_unique<RefusingCheck>("unknown platform");
}

}  // namespace corvana::update
