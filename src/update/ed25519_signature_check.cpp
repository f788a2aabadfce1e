/*
 * Verifies an installer against a detached Ed25519 signature fetched from beside it. check()
 * derives the signature's address from the installer's, downloads it under its own limits and
 * hands the file path and version prefix to verify_ed25519_file. That function joins prefix and
 * file content into one message for verify_ed25519. A wrong size, an unusable key or a failed
 * fetch gives a failing Verdict with its reason; the only passing one comes from OpenSSL reporting
 * a match.
 */
#include "update/ed25519_signature_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fstream>
#include <iterator>
#endif

namespace corvana::update {
namespace {

// These deleters let unique_ptr own the OpenSSL objects, so every early return in verify_ed25519
// frees what was created before it.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reports the oldest entry in this thread's OpenSSL error queue and drops the rest, which would
// otherwise be blamed for a later, unrelated failure.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

#ifndef _WIN32
// A read-only mapping of a whole file; empty files map to an empty span.
class MappedFile {
 public:
  // On failure the result owns nothing, ok() is false and `error` holds the reason. The descriptor
  // is closed even on success, because a mapping stays valid without it.
  static MappedFile open(const std::string& path, std::string& error) {
    MappedFile m;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return m;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      // The text is built before close(), which may overwrite errno.
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return m;
    }
    m.ok_ = true;
    m.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file skips it and stays ok with a null data_.
    if (m.size_ > 0) {
      void* p = mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        m.ok_ = false;
        m.size_ = 0;
      } else {
        m.data_ = p;
      }
    }
    ::close(fd);
    return m;
  }
  // The source gives up its pointer; otherwise its destructor would unmap memory the new owner
  // still uses.
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), ok_(o.ok_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) munmap(data_, size_);
  }

  bool ok() const { return ok_; }
  std::span<const unsigned char> bytes() const {
    return {static_cast<const unsigned char*>(data_), data_ ? size_ : 0};
  }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};
#endif

}  // namespace

Verdict verify_ed25519(std::string_view public_key_pem, std::span<const unsigned char> data,
                       std::span<const unsigned char> signature) {
  if (signature.size() != kEd25519SignatureSize)
    return Verdict::fail("the signature has " + std::to_string(signature.size()) +
                         " bytes, not " + std::to_string(kEd25519SignatureSize));
  // The BIO reads the caller's memory without copying it, so the PEM text must stay alive until
  // the key has been parsed.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return Verdict::fail("out of memory reading the update public key");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Verdict::fail("the update public key is not a PEM public key: " + openssl_error());
  // PEM parsing accepts other key types as well. Without this test an RSA key, for example, would
  // be used under its own algorithm.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return Verdict::fail("the update public key is not an Ed25519 key");

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing, and OpenSSL rejects a separate one
  // here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Verdict::fail("cannot start the signature check: " + openssl_error());
  // OpenSSL wants a non-null pointer even for an empty message.
  static const unsigned char empty = 0;
  const unsigned char* message = data.empty() ? &empty : data.data();
  // Only 1 means a match; 0 is a mismatch and a negative value another error, and both are refused
  // below.
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, data.size());
  ERR_clear_error();
  if (rc != 1) return Verdict::fail("the signature does not match the installer");
  return Verdict::pass();
}

Verdict verify_ed25519_file(std::string_view public_key_pem, const std::string& path,
                            std::span<const unsigned char> signature, std::string_view prefix) {
  std::vector<unsigned char> message(prefix.begin(), prefix.end());
#ifndef _WIN32
  std::string error;
  const MappedFile file = MappedFile::open(path, error);
  if (!file.ok()) return Verdict::fail(error);
  // Without a prefix the mapped bytes are already the whole message and are verified in place.
  // With one they are copied behind it, since the one-pass check needs a single contiguous buffer.
  if (prefix.empty()) return verify_ed25519(public_key_pem, file.bytes(), signature);
  const auto bytes = file.bytes();
  message.insert(message.end(), bytes.begin(), bytes.end());
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) return Verdict::fail("cannot open " + path);
  message.insert(message.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#endif
  return verify_ed25519(public_key_pem, message, signature);
}

std::string signed_version_prefix(std::string_view version) {
  return std::string(version) + "\n";
}

std::string signature_url(std::string_view installer_url) {
  // Whichever of '?' and '#' comes first ends the path: "setup.bin?x=1" becomes
  // "setup.bin.sig?x=1".
  const auto end_of_path = installer_url.find_first_of("?#");
  if (end_of_path == std::string_view::npos) return std::string(installer_url) + ".sig";
  return std::string(installer_url.substr(0, end_of_path)) + ".sig" +
         std::string(installer_url.substr(end_of_path));
}

net::HttpLimits signature_request_limits() {
  net::HttpLimits limits;
  limits.connect = std::chrono::seconds(15);
  limits.total = std::chrono::seconds(30);
  // A signature file is a few dozen bytes; anything near this is not one.
  limits.max_body = 64 * 1024;
  return limits;
}

Verdict Ed25519SignatureCheck::check(const CheckSubject& subject) const {
  // A version with a newline could make one signed message read as another.
  if (subject.version.empty() || subject.version.find('\n') != std::string::npos)
    return Verdict::fail("the installer's version is unknown, so its signature cannot be checked");
  const std::string url = signature_url(subject.source_url);
  // Copied because the stop token belongs to this one call, while limits_ is shared by all calls
  // and cannot change in a const method.
  net::HttpLimits limits = limits_;
  limits.cancel = subject.cancel;
  const net::HttpResult answer = client_.get(url, limits);
  if (answer.network_failure())
    return Verdict::fail("cannot fetch the signature " + url + ": " + answer.error_text);
  // An error answer still has a body, which would otherwise be taken for the signature and
  // reported as one of the wrong size.
  if (answer.status != 200)
    return Verdict::fail("no signature at " + url + " (status " + std::to_string(answer.status) + ")");
  // The body is used as raw bytes, so a hex or base64 form, or a trailing newline after the 64
  // bytes, fails the size check.
  const auto* bytes = reinterpret_cast<const unsigned char*>(answer.body.data());
  return verify_ed25519_file(public_key_pem_, subject.path, {bytes, answer.body.size()},
                             signed_version_prefix(subject.version));
}

}  // namespace corvana::update
