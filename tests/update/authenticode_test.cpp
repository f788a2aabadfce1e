// The Authenticode half of the WIN installer check, on this system's own
// crypto: the identity read from a signer certificate, and what the reader
// says of files that are not signed.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "update/certificate_identity.h"
#include "update/publisher_check.h"

namespace corvana::update {
namespace {

// Throwaway self-signed certificates; the fingerprints were computed apart
// from this code (openssl x509 -fingerprint -sha256).
constexpr const char* kNamedPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICBTCCAaqgAwIBAgIUL6SOUYuit5uhDChlrSlm0Cku/jgwCgYIKoZIzj0EAwIw\n"
    "TTELMAkGA1UEBhMCREUxFTATBgNVBAoMDFRlc3QgU2lnbmluZzEnMCUGA1UEAwwe\n"
    "UHLDvGZzdGFuZCDDnG7Dr2NvZGUgUHVibGlzaGVyMB4XDTI2MTIxNzE5MzMyM1oX\n"
    "DTM2MTIxNDE5MzMyM1owTTELMAkGA1UEBhMCREUxFTATBgNVBAoMDFRlc3QgU2ln\n"
    "bmluZzEnMCUGA1UEAwweUHLDvGZzdGFuZCDDnG7Dr2NvZGUgUHVibGlzaGVyMFkw\n"
    "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEx3mdzP3+xxSUt3q/+amPrPOopBGN7Pjt\n"
    "/vrtQNXY8DKh6Vr/CUhOuLc51pJHqqwT6wPvxD0RFSLHWboy+l9kL6NoMGYwHQYD\n"
    "VR0OBBYEFFdJvN5s7JndzX5kFJXb3yP5t53iMB8GA1UdIwQYMBaAFFdJvN5s7Jnd\n"
    "zX5kFJXb3yP5t53iMA8GA1UdEwEB/wQFMAMBAf8wEwYDVR0lBAwwCgYIKwYBBQUH\n"
    "AwMwCgYIKoZIzj0EAwIDSQAwRgIhAP14ijEh+RCFi+EGK3uwr3Wu4TgJPfcn59VC\n"
    "sPOcQUB2AiEA4FJqOJS7qTkRa5SQFJQboOC/rDC1nxrVIxbfyGWDI3M=\n"
    "-----END CERTIFICATE-----\n";
// UTF-8 bytes written as escapes. The literal is split after \xBC and \xAF because a hex escape
// swallows every hex digit that follows, and the next letters, 'f' and 'c', are hex digits. After
// \x9C comes 'n', which is none, so no split is needed there.
constexpr const char* kNamedCommonName = "Pr\xC3\xBC" "fstand \xC3\x9Cn\xC3\xAF" "code Publisher";
// Lower-case hex without colons, 64 digits for 32 bytes; the test compares it as text, so the form
// matters as much as the value.
constexpr const char* kNamedSha256 = "03b93994be2e60df78a48c27e564ffb856834b48e32dfa49ef9d14422a49ad2c";

constexpr const char* kWithoutCommonNamePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIByTCCAW+gAwIBAgIUL5OKIIx+4QplJ/rfQjcJt1prThAwCgYIKoZIzj0EAwIw\n"
    "OjELMAkGA1UEBhMCREUxKzApBgNVBAoMIk9yZ2FuaXNhdGlvbiBXaXRob3V0IEEg\n"
    "Q29tbW9uIE5hbWUwHhcNMjYxMjE3MTkzMzIzWhcNMzYxMjE0MTkzMzIzWjA6MQsw\n"
    "CQYDVQQGEwJERTErMCkGA1UECgwiT3JnYW5pc2F0aW9uIFdpdGhvdXQgQSBDb21t\n"
    "b24gTmFtZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABOWNIFTm8d2jTtZJF/gx\n"
    "7Ud0KJZhD06EggxVOn6bH1KdQ+TzlNNTdPxWi5C4JMPQoK8Vnlp9x74aldJ4QHHJ\n"
    "iFSjUzBRMB0GA1UdDgQWBBRRcIiN4Jr3QrMJtiduiapjePVl+DAfBgNVHSMEGDAW\n"
    "gBRRcIiN4Jr3QrMJtiduiapjePVl+DAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49\n"
    "BAMCA0gAMEUCICbyac1a2JINjGA7PQ0duJ5elKBbaCKMRKHRuMqMT55wAiEA1CVf\n"
    "X5jDQqHtAczaPJx4+jyf1ay5sdsnOttAqK4mhYw=\n"
    "-----END CERTIFICATE-----\n";

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// Turns PEM text into a certificate context the caller owns. The first decoding call only
// measures, the second fills the buffer. The context keeps its own copy of the encoded bytes, so
// `der` may go at the end. Null means that a step failed, and GetLastError() then tells the
// callers' assertions why.
Cert parse_pem(const char* pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return nullptr;
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) return nullptr;
  return Cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size));
}

// Takes one certificate through both halves: certificate_identity() must read the name as UTF-8
// and the expected fingerprint, and judge_signer() must then accept that identity against a pin
// made from the same two constants.
TEST(CertificateIdentity, IsTheSubjectCommonNameAndTheFingerprintOfTheCertificatesBytes) {
  const Cert cert = parse_pem(kNamedPem);
  ASSERT_TRUE(cert) << "Windows error " << GetLastError();
  // A certificate made from bytes has no cached SHA-256 property, like the
  // signer certificate of a signature checked on a system that never saw it.
  const std::optional<SignerIdentity> identity = certificate_identity(*cert);
  // Stops the test here when empty, as the next lines dereference it.
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->common_name, kNamedCommonName);
  EXPECT_EQ(identity->sha256, kNamedSha256);
  // And the identity is one the pinned publisher check accepts.
  EXPECT_TRUE(judge_signer(identity, make_publisher_pin(kNamedCommonName, kNamedSha256)).trusted);
}

// A missing common name gives no identity at all, not one with an empty name. The judge then
// reports an unreadable certificate, although the pin here names the organisation: that field does
// not stand in for the common name.
TEST(CertificateIdentity, ACertificateWithoutACommonNameHasNone) {
  const Cert cert = parse_pem(kWithoutCommonNamePem);
  ASSERT_TRUE(cert) << "Windows error " << GetLastError();
  const std::optional<SignerIdentity> identity = certificate_identity(*cert);
  EXPECT_FALSE(identity);
  EXPECT_EQ(judge_signer(identity, make_publisher_pin("Organisation Without A Common Name", "")).reason,
            "the installer's signer certificate could not be read");
}

// Full path of the running test program in UTF-8, the form handed to the signature reader.
std::string own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // 520, 1040, ...) until the result is smaller; it is then the length without the terminator.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // The length is passed explicitly, so no terminating null is counted and `out` ends with the
  // last character of the path. This call measures, the next one writes.
  const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The running test program serves as a real executable without a signature, so no sample file is
// needed. The reason must say that the signature is absent, which is a different answer from one
// that fails its check.
TEST(AuthenticodeReader, AnUnsignedProgramIsNotTrustedAndHasNoSigner) {
  const SignerRead read = authenticode_signer_reader()(own_path());  // test programs are not signed
  EXPECT_FALSE(read.trust.trusted);
  EXPECT_EQ(read.trust.reason, "the installer carries no Authenticode signature");
  EXPECT_FALSE(read.signer);
}

}  // namespace
}  // namespace corvana::update
