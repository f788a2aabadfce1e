/*
 * Picks the installer check for a platform. A check that cannot be set up is replaced by one that
 * refuses everything, so callers get an object to ask in every case and never a null pointer.
 */
#include "update/signature_check.h"

#include "update/ed25519_signature_check.h"
#include "update/mac_signature_check.h"
#include "update/publisher_check.h"
#include "update/update_public_key.h"

namespace corvana::update {
namespace {

// Stands in where no check can be made, so that an unchecked installer is
// refused rather than let through.
class RefusingCheck final : public SignatureCheck {
 public:
  explicit RefusingCheck(std::string reason) : reason_(std::move(reason)) {}
  Verdict check(const CheckSubject&) const override { return Verdict::fail(reason_); }
  // Gives the same reason as check(), so a caller that asks here first can stop before it has a
  // file.
  std::optional<std::string> refuses_all() const override { return reason_; }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<SignatureCheck> make_signature_check(Os os, const net::HttpsClient& client,
                                                     const PublisherSettings& publisher) {
  switch (os) {
    case Os::Win:
      return std::make_unique<PublisherSignatureCheck>(
          make_publisher_pin(publisher.win_publisher, publisher.win_fingerprints),
          authenticode_signer_reader());
    case Os::Mac: return std::make_unique<MacSignatureCheck>(publisher.mac_team_id);
    case Os::Linux: {
      PublicKeyText key = load_update_public_key(publisher.public_key_file);
      // Without a key nothing could be verified; the loader's error becomes the reason for each
      // refusal.
      if (!key.pem) return std::make_unique<RefusingCheck>(key.error);
      return std::make_unique<Ed25519SignatureCheck>(client, std::move(*key.pem));
    }
  }
  // Reached only when `os` holds a value outside the cases above.
  return std::make_unique<RefusingCheck>("unknown platform");
}

}  // namespace corvana::update
