/*
 * Decides whether a Windows installer was signed by the configured publisher. The configured text
 * is turned once into a pin; each check then asks the injected reader who signed the file and
 * compares that answer with the pin. Anything in doubt ends in a refusal with a reason: an
 * incomplete pin, an untrusted signature, an unreadable signer.
 */
#include "update/publisher_check.h"

#include <cctype>

namespace corvana::update {

PublisherPin make_publisher_pin(std::string common_name, std::string_view fingerprints) {
  PublisherPin pin;
  pin.common_name = std::move(common_name);
  std::string current;
  // Ends one entry. Neighbouring separators leave it empty and add nothing; "AB:CD" arrives as
  // "abcd", whose 4 characters set the error. The first error found is kept.
  const auto finish = [&] {
    if (current.empty()) return;
    if (current.size() != 64 && pin.fingerprint_error.empty())
      pin.fingerprint_error = "UPDATE_WIN_FINGERPRINTS holds \"" + current + "\", not a SHA-256 fingerprint";
    pin.fingerprints.push_back(current);
    current.clear();
  };
  for (char c : fingerprints) {
    if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
      finish();
    } else if (c == ':') {
      continue;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      current += c;
      if (pin.fingerprint_error.empty())
        pin.fingerprint_error = "UPDATE_WIN_FINGERPRINTS holds a character that is not a hex digit";
    }
  }
  // The last entry has no separator after it.
  finish();
  return pin;
}

// Compares exactly, so signer->sha256 must be lower case like the pin's entries.
// pin.fingerprint_error is not looked at here; check() rules it out beforehand.
Verdict judge_signer(const std::optional<SignerIdentity>& signer, const PublisherPin& pin) {
  if (!signer) return Verdict::fail("the installer's signer certificate could not be read");
  if (signer->common_name != pin.common_name)
    return Verdict::fail("the installer is signed by \"" + signer->common_name + "\", not by \"" +
                         pin.common_name + "\"");
  if (pin.fingerprints.empty()) return Verdict::pass();
  for (const std::string& allowed : pin.fingerprints)
    if (signer->sha256 == allowed) return Verdict::pass();
  return Verdict::fail("the installer's signer certificate " + signer->sha256 + " is not one of the publisher's");
}

std::optional<std::string> PublisherSignatureCheck::refuses_all() const {
  if (pin_.common_name.empty())
    return "no publisher is set for WIN installers (UPDATE_WIN_PUBLISHER is empty)";
  if (!pin_.fingerprint_error.empty()) return pin_.fingerprint_error;
  return std::nullopt;
}

Verdict PublisherSignatureCheck::check(const CheckSubject& subject) const {
  // Must come first: an empty pinned name would otherwise equal an empty signer name.
  if (auto refused = refuses_all()) return Verdict::fail(*refused);
  const SignerRead read = read_(subject.path);
  if (!read.trust.trusted) return read.trust;
  return judge_signer(read.signer, pin_);
}

#ifndef _WIN32
SignerReader authenticode_signer_reader() {
  return [](const std::string&) {
    return SignerRead{Verdict::fail("Authenticode checks need a Windows build"), std::nullopt};
  };
}
#endif

}  // namespace corvana::update
