// Without a CA file the linker trusts what Windows trusts: its ROOT store.
// OpenSSL's default verify paths name nothing on Windows, so before the
// store was read every HTTPS request and websocket of such a linker failed
// verification, and no doctor could log in.
//
// The fixture's throwaway CA goes into the machine's ROOT store for the
// test; a peer whose CA is not there must still be refused.
// winsock2.h ahead of windows.h: the test support below speaks over sockets.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/https_client.h"
#include "net/socketio_client.h"
#include "support/https_backend.h"
#include "support/socketio_peer.h"

namespace corvana::net {
namespace {

using namespace std::chrono_literals;
using test::HttpsBackend;
using test::SocketIoPeer;

// A CA certificate (PEM file) in the machine's ROOT store while this lives.
// A system store keeps an addition only once it is closed, so each change
// opens and closes the store.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& pem_path) {
    std::ifstream in(pem_path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      throw std::runtime_error("TrustedRoot: " + pem_path + " is not a PEM certificate");
    der_.resize(size);
    ::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der_.data(), &size, nullptr, nullptr);
    HCERTSTORE store = open();
    const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = ::GetLastError();
    ::CertCloseStore(store, 0);
    if (!added) throw std::runtime_error("TrustedRoot: cannot add the CA (error " + std::to_string(error) + ")");
  }
  ~TrustedRoot() {
    HCERTSTORE store = open();
    PCCERT_CONTEXT mine = ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    if (PCCERT_CONTEXT found =
            mine ? ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr) : nullptr)
      ::CertDeleteCertificateFromStore(found);  // frees `found`
    if (mine) ::CertFreeCertificateContext(mine);
    ::CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

 private:
  static HCERTSTORE open() {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) throw std::runtime_error("TrustedRoot: cannot open the machine's ROOT store");
    return store;
  }

  std::vector<BYTE> der_;
};

struct Case {
  const char* name;
  bool ca_in_store;
  bool accepted;
};

const Case kCases[] = {
    {"ca_in_the_root_store", true, true},
    {"ca_not_in_the_store", false, false},
};

TEST(SystemRoots, HttpsTrustsTheRootStoreAndNothingElse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpsBackend backend;
    backend.set_route("/ping", 200, "{}");
    std::optional<TrustedRoot> root;
    if (c.ca_in_store) root.emplace(backend.ca_file());
    const HttpResult r = HttpsClient(std::nullopt).get("https://localhost:" + std::to_string(backend.port()) + "/ping");
    if (c.accepted) {
      EXPECT_EQ(r.error, HttpError::None) << r.error_text;
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.error, HttpError::Tls) << r.error_text;
      EXPECT_TRUE(backend.requests().empty()) << "a request reached an unverified peer";
    }
  }
}

TEST(SystemRoots, TheWebsocketTrustsTheRootStoreAndNothingElse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketIoPeer::Options options;
    options.tls = true;
    SocketIoPeer peer(options);
    std::optional<TrustedRoot> root;
    if (c.ca_in_store) root.emplace(peer.ca_file());
    SocketIoClient client(std::nullopt);
    EXPECT_EQ(client.connect(peer.url(), 5s), c.accepted);
    EXPECT_EQ(peer.clients().size(), c.accepted ? 1u : 0u);
    client.disconnect();
  }
}

}  // namespace
}  // namespace corvana::net
