// The system half of the WIN installer check (publisher_check.h): Windows
// verifies the Authenticode signature and its chain, then the signer
// certificate is read from the verification's own state, so the identity
// compared is the one that was verified (certificate_identity.h).
#include "update/publisher_check.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <string>

#include "platform/wide_text.h"
#include "update/certificate_identity.h"

namespace corvana::update {
namespace {

std::string trust_error_text(LONG status) {
  switch (status) {
    case TRUST_E_NOSIGNATURE: return "the installer carries no Authenticode signature";
    case TRUST_E_EXPLICIT_DISTRUST: return "the installer's signer is explicitly distrusted";
    case TRUST_E_SUBJECT_NOT_TRUSTED: return "the installer's signer is not trusted";
    case TRUST_E_BAD_DIGEST: return "the installer was changed after it was signed";
    case CERT_E_REVOKED: return "the installer's certificate is revoked";
    case CERT_E_EXPIRED: return "the installer's certificate has expired";
    case CERT_E_UNTRUSTEDROOT: return "the installer's certificate chain ends in an untrusted root";
    default: break;
  }
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string("WinVerifyTrust refused the installer (") + code + ")";
}

std::optional<SignerIdentity> signer_of(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  if (provider == nullptr) return std::nullopt;
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) return std::nullopt;
  PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;  // the leaf: the signer itself
  if (cert == nullptr) return std::nullopt;
  return certificate_identity(*cert);
}

SignerRead read_signer(const std::string& path_utf8) {
  const std::wstring path = wide_of(path_utf8);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  SignerRead read;
  if (status == ERROR_SUCCESS) {
    read.trust = Verdict::pass();
    read.signer = signer_of(data.hWVTStateData);  // before the state is released
  } else {
    read.trust = Verdict::fail(trust_error_text(status));
  }
  // The state opened by the verification is released on every path.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return read;
}

}  // namespace

SignerReader authenticode_signer_reader() { return read_signer; }

}  // namespace corvana::update
#endif  // _WIN32
