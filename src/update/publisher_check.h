#pragma once
// The WIN installer check: Authenticode, and then the signer must be the
// publisher. Windows trusting the signature only says some trusted company
// signed it; the signer certificate's subject common name must also equal
// UPDATE_WIN_PUBLISHER and, when UPDATE_WIN_FINGERPRINTS lists any, its
// SHA-256 fingerprint must be one of them. An empty publisher refuses every
// installer.
//
// Reading the signature is the system's job (authenticode_check.cpp, Windows
// builds only); it sits behind SignerReader so that the comparison runs, and
// is tested, on every build.
//
// Thread contract: immutable; check() may run on any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature_check.h"

namespace corvana::update {

struct SignerIdentity {
  std::string common_name;  // the signer certificate's subject CN, UTF-8
  std::string sha256;       // its fingerprint, 64 lower-case hex digits
};

// What the system says of a file: whether its signature is trusted and, when
// it is, who signed it.
struct SignerRead {
  Verdict trust;
  std::optional<SignerIdentity> signer;
};
using SignerReader = std::function<SignerRead(const std::string& path)>;

struct PublisherPin {
  std::string common_name;
  std::vector<std::string> fingerprints;  // normalised; empty: any certificate of that name
  std::string fingerprint_error;          // set when the list could not be read
};

// The fingerprints in `text`: separated by commas, semicolons or blanks,
// each 64 hex digits, colons between byte pairs allowed, any case.
PublisherPin make_publisher_pin(std::string common_name, std::string_view fingerprints);

// Pure: whether `signer` is the pinned publisher.
Verdict judge_signer(const std::optional<SignerIdentity>& signer, const PublisherPin& pin);

class PublisherSignatureCheck final : public SignatureCheck {
 public:
  PublisherSignatureCheck(PublisherPin pin, SignerReader read) : pin_(std::move(pin)), read_(std::move(read)) {}

  Verdict check(const CheckSubject& subject) const override;
  std::optional<std::string> refuses_all() const override;

 private:
  PublisherPin pin_;
  SignerReader read_;
};

// The system's Authenticode reader: WinVerifyTrust, then the signer
// certificate. Outside a Windows build it refuses every file.
SignerReader authenticode_signer_reader();

}  // namespace corvana::update
