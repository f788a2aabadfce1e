// winsock2.h ahead of windows.h: curl.h below brings the sockets in, and
// windows.h alone would have pulled in the old winsock.h first.
#include <winsock2.h>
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

// Adds the certificates of one system store; the count of those added.
int add_store(const wchar_t* name, DWORD location, X509_STORE* trusted) {
  const std::unique_ptr<void, StoreCloser> store(
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, name));
  if (!store) return 0;
  int added = 0;
  for (PCCERT_CONTEXT cert = nullptr;
       (cert = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store.get()), cert)) != nullptr;) {
    const unsigned char* bytes = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &bytes, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;  // a certificate OpenSSL cannot read is not trusted
    // A duplicate (the same root in both stores) is refused by OpenSSL and
    // harmless.
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  }
  return added;
}

CURLcode add_roots_to_curl_context(CURL*, void* ssl_ctx, void*) {
  std::string why;
  // No root at all leaves verification failing, as it should; curl reports it.
  load_system_roots(static_cast<SSL_CTX*>(ssl_ctx), why);
  return CURLE_OK;
}

}  // namespace

bool load_system_roots(SSL_CTX* ctx, std::string& why) {
  // The user's roots and the machine's. Windows shows the machine's inside
  // the user's store already; Wine does not, so both are read.
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  const int added = add_store(L"ROOT", CERT_SYSTEM_STORE_CURRENT_USER, trusted) +
                    add_store(L"ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE, trusted);
  if (added == 0) {
    why = "the system's ROOT certificate stores hold no certificate";
    return false;
  }
  return true;
}

void use_system_roots(CURL* handle) {
  // libcurl's own import of the store (CURLSSLOPT_NATIVE_CA) reads the
  // user's store only; the same roots as the websocket's come in through
  // its TLS context instead. No CA file or folder of the build machine.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_roots_to_curl_context);
}

}  // namespace corvana::net
