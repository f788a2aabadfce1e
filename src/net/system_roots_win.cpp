#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/system_roots.h"

namespace corvana::net {
namespace {

// Closes the store on every way out.
struct StoreCloser {
  void operator()(void* store) const noexcept { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};

}  // namespace

bool load_system_roots(SSL_CTX* ctx, std::string& why) {
  // "ROOT" of the current user: its own roots and the machine's.
  const std::unique_ptr<void, StoreCloser> store(::CertOpenSystemStoreW(0, L"ROOT"));
  if (!store) {
    why = "cannot open the system's ROOT certificate store (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT cert = nullptr;
       (cert = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store.get()), cert)) != nullptr;) {
    const unsigned char* bytes = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &bytes, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;  // a certificate OpenSSL cannot read is not trusted
    // A duplicate (the same root in the user's and the machine's store) is
    // refused by OpenSSL and harmless.
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  }
  if (added == 0) {
    why = "the system's ROOT certificate store holds no certificate";
    return false;
  }
  return true;
}

void use_system_roots(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace corvana::net
