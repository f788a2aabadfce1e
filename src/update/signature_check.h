#pragma once
// The check a downloaded installer must pass before it is put in place and
// launched. There is one per platform and it is never skipped:
//   WIN    Authenticode (WinVerifyTrust), only in a Windows build
//   MAC    pkgutil --check-signature for a .pkg, codesign --verify otherwise
//   LINUX  a detached Ed25519 signature at the download address + ".sig"
//
// Thread contract: a check is immutable once made; check() may run on any
// thread and blocks while it spawns a tool or fetches a signature.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/os.h"

namespace corvana::net {
class HttpsClient;
}

namespace corvana::update {

struct CheckSubject {
  std::string path;        // the file as downloaded (its temporary name)
  std::string file_name;   // the name it will carry; decides the kind of check
  std::string source_url;  // the address it was downloaded from
  std::stop_token cancel;  // a stop request ends a fetch the check makes
};

struct Verdict {
  bool trusted = false;
  std::string reason;  // why it is not trusted

  static Verdict pass() { return {true, {}}; }
  static Verdict fail(std::string why) { return {false, std::move(why)}; }
};

class SignatureCheck {
 public:
  virtual ~SignatureCheck() = default;
  virtual Verdict check(const CheckSubject& subject) const = 0;
};

// The check of `os`. `client` must outlive it (LINUX fetches the signature
// through it); `public_key_file` replaces the embedded update key (LINUX).
std::unique_ptr<SignatureCheck> make_signature_check(
    Os os, const net::HttpsClient& client, const std::optional<std::string>& public_key_file);

}  // namespace corvana::update
