/*
 * Turns a signer certificate into the name and fingerprint that the publisher check compares. A
 * missing name or a failed hash gives no identity at all, not a half-filled one.
 */
#include "update/certificate_identity.h"

#ifdef _WIN32
#include <string>

#include "platform/wide_text.h"

namespace corvana::update {
namespace {

std::optional<std::string> common_name(const CERT_CONTEXT& cert) {
  void* const oid = const_cast<char*>(szOID_COMMON_NAME);
  // Without a buffer the call returns the length including the terminating NUL, so a name of 4
  // characters gives 5. The second call fills the buffer, and the resize drops the NUL.
  const DWORD size = CertGetNameStringW(&cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
  if (size <= 1) return std::nullopt;  // only the terminating NUL: no such attribute
  std::wstring name(size, L'\0');
  CertGetNameStringW(&cert, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), size);
  name.resize(size - 1);
  return utf8_of(name);
}

std::optional<std::string> sha256_fingerprint(const CERT_CONTEXT& cert) {
  if (cert.pbCertEncoded == nullptr || cert.cbCertEncoded == 0) return std::nullopt;
  BYTE hash[32];
  DWORD hash_size = sizeof hash;
  if (!CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert.pbCertEncoded, cert.cbCertEncoded, hash,
                             &hash_size) ||
      hash_size != sizeof hash)
    return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof hash);
  // High half first, in lower case and without separators: 0xA5 becomes "a5", and 32 bytes give 64
  // characters.
  for (BYTE b : hash) {
    text += hex[b >> 4];
    text += hex[b & 0x0F];
  }
  return text;
}

}  // namespace

std::optional<SignerIdentity> certificate_identity(const CERT_CONTEXT& cert) {
  std::optional<std::string> name = common_name(cert);
  if (!name) return std::nullopt;
  std::optional<std::string> sha256 = sha256_fingerprint(cert);
  if (!sha256) return std::nullopt;
  return SignerIdentity{std::move(*name), std::move(*sha256)};
}

}  // namespace corvana::update
#endif  // _WIN32
