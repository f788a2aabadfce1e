#include "update/authenticode_check.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <string>

namespace corvana::update {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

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

class AuthenticodeCheck final : public SignatureCheck {
 public:
  Verdict check(const CheckSubject& subject) const override {
    const std::wstring path = widen(subject.path);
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
    // The state opened by the verification is released on every path.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (status != ERROR_SUCCESS) return Verdict::fail(trust_error_text(status));
    return Verdict::pass();
  }
};

}  // namespace

std::unique_ptr<SignatureCheck> make_authenticode_check() {
  return std::make_unique<AuthenticodeCheck>();
}

}  // namespace corvana::update
#endif  // _WIN32
