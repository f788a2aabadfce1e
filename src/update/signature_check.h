#pragma once
// The check a downloaded installer must pass before it is put in place and
// launched. There is one per platform and it is never skipped:
//   WIN    Authenticode (WinVerifyTrust, only in a Windows build) by the
//          pinned publisher (publisher_check.h)
//   MAC    the system's tools, requiring the publisher's team (mac_signature_check.h)
//   LINUX  a detached Ed25519 signature over the version and the installer
//          (ed25519_signature_check.h)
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
  std::string version;     // the version it is offered as (bound into the LINUX signature)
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
  // Set when no installer can ever pass (no publisher configured, no key):
  // the update then stops before anything is downloaded.
  virtual std::optional<std::string> refuses_all() const { return std::nullopt; }
};

// Who may sign installers, from the build settings (the environment may
// override them like every other setting).
struct PublisherSettings {
  std::optional<std::string> public_key_file;  // LINUX: replaces the embedded key
  std::string mac_team_id;                     // MAC: UPDATE_MAC_TEAM_ID
  std::string win_publisher;                   // WIN: UPDATE_WIN_PUBLISHER
  std::string win_fingerprints;                // WIN: UPDATE_WIN_FINGERPRINTS
};

// The check of `os`. `client` must outlive it (LINUX fetches the signature
// through it).
std::unique_ptr<SignatureCheck> make_signature_check(Os os, const net::HttpsClient& client,
                                                     const PublisherSettings& publisher);

}  // namespace corvana::update
