// The Ed25519 installer check with a key pair made here, the embedded key,
// the platform's choice of check, and the temporary download file.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/https_client.h"
#include "support/read_file.h"
#include "test_key_pair.h"
#include "update/ed25519_signature_check.h"
#include "update/partial_file.h"
#include "update/process_spawn.h"
#include "update/publisher_check.h"
#include "update/signature_check.h"
#include "update/update_public_key.h"

namespace corvana::update {
namespace {

namespace fs = std::filesystem;
using corvana::test::read_file;
using test::TestKeyPair;

// The result is a view into `s`, not a copy. A temporary such as `bytes(key.sign(content))` lives
// until the end of the full expression, which covers the call it is passed to. Keeping the span in
// a variable past that point would leave it dangling.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A well-formed public key of the wrong algorithm. It gets past PEM parsing, so the refusal it
// provokes must come from the look at the key type and not from unreadable text.
std::string p256_public_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the memory BIO's own buffer, which is freed when `bio` goes out of scope,
  // so the text is copied out here. The buffer has no terminating NUL to rely on; the length comes
  // from `n`.
  return std::string(data, static_cast<std::size_t>(n));
}

// A folder of its own for one test, removed with its contents at scope end. The process id keeps
// test programs running at the same time apart, and the counter keeps folders within one process
// apart: process 4711 gets corvana-update-4711-0, then corvana-update-4711-1.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("corvana-update-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload taking an error code reports a failed removal instead of throwing. An exception
    // leaving a destructor would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Directory order is unspecified, so compare the result as a whole list only where at most one
  // name is expected; otherwise compare its size or sort it first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// ---------------------------------------------------------------- Ed25519

TEST(Ed25519, AcceptsOnlyTheExactBytesUnderTheRightKey) {
  const TestKeyPair key, other_key;
  const std::string installer = "installer bytes \x01\x02\x03";
  const std::string signature = key.sign(installer);
  std::string tampered_installer = installer;
  // Flips the lowest bit of the last byte, 0x03 to 0x02. The length stays the same, so only the
  // content can give the change away.
  tampered_installer.back() ^= 1;
  std::string tampered_signature = signature;
  // Also a single bit, so the signature remains 64 bytes long and is refused by the verification
  // itself, not by the length test that the 63-byte row meets.
  tampered_signature[10] ^= 1;

  struct Case {
    std::string what, pem, data, signature;
    bool trusted;
    // Text the verdict's reason must contain. An empty string is found at position 0 of any text,
    // so the rows that pass demand nothing of the reason.
    std::string reason_part;
  };
  // Each refused row spoils one input and keeps the others good, so the reason can be pinned to
  // that input. The HTML row is what a server's error page saved as the signature would look like:
  // 16 bytes, refused for its length.
  const std::vector<Case> cases = {
      {"good", key.public_pem(), installer, signature, true, ""},
      {"empty_installer_signed", key.public_pem(), "", key.sign(""), true, ""},
      {"changed_installer", key.public_pem(), tampered_installer, signature, false, "does not match"},
      {"changed_signature", key.public_pem(), installer, tampered_signature, false, "does not match"},
      {"other_key", other_key.public_pem(), installer, signature, false, "does not match"},
      {"short_signature", key.public_pem(), installer, signature.substr(0, 63), false, "63 bytes"},
      {"html_instead_of_signature", key.public_pem(), installer, "<html>404</html>", false, "bytes"},
      {"not_ed25519", p256_public_pem(), installer, signature, false, "not an Ed25519 key"},
      {"not_a_key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", installer,
       signature, false, "not a PEM public key"},
  };
  for (const Case& c : cases) {
    const Verdict v = verify_ed25519(c.pem, bytes(c.data), bytes(c.signature));
    EXPECT_EQ(v.trusted, c.trusted) << c.what << ": " << v.reason;
    EXPECT_NE(v.reason.find(c.reason_part), std::string::npos) << c.what << ": " << v.reason;
  }
}

TEST(Ed25519, ChecksAFileOnDisk) {
  const TempDir dir;
  const TestKeyPair key;
  const std::string content(300'000, 'x');
  // The stream is a temporary, destroyed at the semicolon. That flushes and closes the file before
  // anything below reads it; a named stream would need an explicit close.
  std::ofstream(dir.path() / "installer.bin", std::ios::binary) << content;
  std::ofstream(dir.path() / "empty.bin", std::ios::binary).flush();
  const std::string file = (dir.path() / "installer.bin").string();

  EXPECT_TRUE(verify_ed25519_file(key.public_pem(), file, bytes(key.sign(content))).trusted);
  // The signature covers 300,001 bytes of which the file holds the first 300,000. A matching
  // beginning is not enough: the signed message must end where the file ends.
  EXPECT_FALSE(verify_ed25519_file(key.public_pem(), file, bytes(key.sign(content + "y"))).trusted);
  EXPECT_TRUE(verify_ed25519_file(key.public_pem(), (dir.path() / "empty.bin").string(),
                                  bytes(key.sign("")))
                  .trusted);
  const Verdict missing = verify_ed25519_file(key.public_pem(), (dir.path() / "nope").string(),
                                              bytes(key.sign(content)));
  // A file that cannot be opened comes back as an untrusted verdict with a reason, not as an
  // exception.
  EXPECT_FALSE(missing.trusted);
  EXPECT_NE(missing.reason.find("cannot open"), std::string::npos) << missing.reason;
}

TEST(Ed25519, AcceptsTheSignatureTheReleaseCommandWrites) {
  // The format releases publish: `openssl pkeyutl -sign -rawin`, 64 raw
  // bytes, over the version line followed by the installer.
  const TempDir dir;
  const fs::path key = dir.path() / "release.pem", pub = dir.path() / "release.pub.pem";
  const fs::path installer = dir.path() / "corvana.run", sig = dir.path() / "corvana.run.sig";
  std::ofstream(installer, std::ios::binary) << std::string(70'000, 'i');
  // The steps build on each other's output files, so each one is an ASSERT: going on after a
  // failure would only report confusing errors later. The test needs `openssl` and `sh` on the
  // machine.
  ASSERT_EQ(run_and_wait({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()})
                .exit_status, 0);
  ASSERT_EQ(run_and_wait({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", pub.string()})
                .exit_status, 0);
  const fs::path message = dir.path() / "message";
  // The word after the script becomes $0, so "1.2.0" is $1, the installer $2 and the message $3.
  // Passing paths as parameters keeps their characters from being read as shell code. The message
  // is "1.2.0" and a newline, 6 bytes, followed by the 70,000 of the installer: 70,006 in all.
  ASSERT_EQ(run_and_wait({"sh", "-c", "printf '%s\\n' \"$1\" | cat - \"$2\" > \"$3\"", "sh", "1.2.0",
                          installer.string(), message.string()})
                .exit_status, 0);
  ASSERT_EQ(run_and_wait({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in",
                          message.string(), "-out", sig.string()})
                .exit_status, 0);
  // The installer is checked as it is on disk, without the version line. The prefix supplies those
  // bytes separately, and the two together must equal the message that was signed.
  const Verdict v = verify_ed25519_file(read_file(pub), installer.string(), bytes(read_file(sig)),
                                        signed_version_prefix("1.2.0"));
  EXPECT_TRUE(v.trusted) << v.reason;
  // Same key, file and signature, only the claimed version differs. The refusal shows that a
  // signature made for one version cannot vouch for the installer under another.
  EXPECT_FALSE(verify_ed25519_file(read_file(pub), installer.string(), bytes(read_file(sig)),
                                   signed_version_prefix("1.2.1"))
                   .trusted);
}

// ---------------------------------------------------------------- the key

TEST(UpdatePublicKey, TheBuildEmbedsTheConfiguredPemFile) {
  const char* source = std::getenv("CORVANA_SOURCE_DIR");
  // Must stop the test here: building a path from a null pointer is undefined. Whatever runs the
  // tests has to set the variable.
  ASSERT_NE(source, nullptr);
  const std::string in_repo = read_file(fs::path(source) / "keys" / "update_public_key.pem");
  ASSERT_FALSE(in_repo.empty());
  EXPECT_EQ(embedded_update_public_key(), in_repo);
  // It is a usable Ed25519 key: a wrong signature is refused for that reason only.
  const Verdict v = verify_ed25519(embedded_update_public_key(), bytes("x"), bytes(std::string(64, '\0')));
  EXPECT_NE(v.reason.find("does not match"), std::string::npos) << v.reason;
  // No key file configured means the embedded key, as opposed to a configured file that cannot be
  // read, which yields no key at all.
  const PublicKeyText unset = load_update_public_key(std::nullopt);
  EXPECT_EQ(unset.pem, in_repo);
}

TEST(UpdatePublicKey, AKeyFileReplacesTheEmbeddedKey) {
  const TempDir dir;
  const TestKeyPair key;
  std::ofstream(dir.path() / "key.pem") << key.public_pem();
  EXPECT_EQ(load_update_public_key((dir.path() / "key.pem").string()).pem, key.public_pem());
  const PublicKeyText missing = load_update_public_key((dir.path() / "nope.pem").string());
  // `pem` stays empty on failure and `error` names the path, so a caller can tell a mistyped file
  // name from a bad signature.
  EXPECT_FALSE(missing.pem);
  EXPECT_NE(missing.error.find("nope.pem"), std::string::npos);
}

TEST(MakeSignatureCheck, NeverLetsAnInstallerThroughUnchecked) {
  const TempDir dir;
  std::ofstream(dir.path() / "setup.exe") << "MZ not really";
  const CheckSubject subject{(dir.path() / "setup.exe").string(), "setup.exe",
                             "https://127.0.0.1:1/setup.exe"};
  const net::HttpsClient client;
  // Authenticode cannot run outside a Windows build, so WIN refuses here.
  const Verdict win =
      make_signature_check(Os::Win, client, PublisherSettings{std::nullopt, "", "Corvana Ltd", ""})->check(subject);
  EXPECT_FALSE(win.trusted);
  EXPECT_NE(win.reason.find("Windows"), std::string::npos) << win.reason;
  // No publisher set: every installer is refused on that platform, up front.
  for (const Os os : {Os::Win, Os::Mac}) {
    const auto check = make_signature_check(os, client, PublisherSettings{});
    ASSERT_TRUE(check->refuses_all());
    EXPECT_NE(check->refuses_all()->find("is empty"), std::string::npos) << *check->refuses_all();
    // `refuses_all` lets a caller learn of the refusal before it has an installer. `check` has to
    // refuse as well, for callers that never asked.
    EXPECT_FALSE(check->check(subject).trusted);
  }
  // An unreadable key file refuses rather than falling back to another key.
  PublisherSettings bad_key;
  bad_key.public_key_file = (dir.path() / "nope.pem").string();
  const Verdict linux_bad_key = make_signature_check(Os::Linux, client, bad_key)->check(subject);
  EXPECT_FALSE(linux_bad_key.trusted);
  EXPECT_NE(linux_bad_key.reason.find("nope.pem"), std::string::npos) << linux_bad_key.reason;
}

// ---------------------------------------------------------------- WIN publisher

TEST(WinPublisher, OnlyTheTrustedSignatureOfThePinnedPublisherPasses) {
  const std::string ours(64, 'a');
  // The fingerprint of `ours` as a person might paste it, in upper case with colons. The
  // publisher_and_fingerprint row needs it to match the plain lower-case form.
  const std::string ours_typed = "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:"
                                 "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA";
  const std::string theirs(64, 'b');
  // The signature's verdict and the signer's identity are separate answers, and a pass needs both:
  // the signer_unreadable row has a passing verdict but no identity and is refused.
  const SignerRead trusted_ours{Verdict::pass(), SignerIdentity{"Corvana Ltd", ours}};
  struct Case {
    std::string what;
    std::string publisher;
    std::string fingerprints;
    SignerRead read;
    bool trusted;
    std::string reason_part;
    // False for the rows whose settings are unusable. Those are refused before the file is looked
    // at.
    bool reader_called;
  };
  // The name must match exactly, so one trailing dot is enough to refuse. Fingerprints narrow the
  // name further when given: one match in the list suffices, as in `theirs, ours`, but the right
  // name with only an unlisted certificate fails.
  const std::vector<Case> cases = {
      {"publisher_by_name", "Corvana Ltd", "", trusted_ours, true, "", true},
      {"publisher_and_fingerprint", "Corvana Ltd", theirs + ", " + ours_typed, trusted_ours, true, "", true},
      {"another_trusted_company", "Corvana Ltd", "",
       {Verdict::pass(), SignerIdentity{"Someone Else Inc", ours}}, false, "signed by \"Someone Else Inc\"", true},
      {"name_alike", "Corvana Ltd", "", {Verdict::pass(), SignerIdentity{"Corvana Ltd.", ours}}, false,
       "not by \"Corvana Ltd\"", true},
      {"right_name_other_certificate", "Corvana Ltd", ours, {Verdict::pass(), SignerIdentity{"Corvana Ltd", theirs}},
       false, "is not one of the publisher's", true},
      {"untrusted_signature", "Corvana Ltd", "", {Verdict::fail("the installer's signer is not trusted"), std::nullopt},
       false, "not trusted", true},
      {"signer_unreadable", "Corvana Ltd", "", {Verdict::pass(), std::nullopt}, false, "could not be read", true},
      {"no_publisher_set", "", "", trusted_ours, false, "UPDATE_WIN_PUBLISHER is empty", false},
      {"malformed_fingerprint", "Corvana Ltd", "abc", trusted_ours, false, "not a SHA-256 fingerprint", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool called = false;
    // The reader is handed in as a function, so the publisher rules run here on any platform with
    // made-up signers. It also checks that it receives the path of the file on disk, not the
    // display name or the URL.
    const PublisherSignatureCheck check(make_publisher_pin(c.publisher, c.fingerprints),
                                        [&](const std::string& path) {
                                          called = true;
                                          EXPECT_EQ(path, "C:\\L\\updates\\setup.partial-1.exe");
                                          return c.read;
                                        });
    const Verdict v = check.check({"C:\\L\\updates\\setup.partial-1.exe", "setup.exe", "https://x/setup.exe"});
    EXPECT_EQ(v.trusted, c.trusted);
    EXPECT_NE(v.reason.find(c.reason_part), std::string::npos) << v.reason;
    EXPECT_EQ(called, c.reader_called);
    // Ties the two together for each row: either the settings refuse everything up front and the
    // reader stays unused, or they are usable and the reader decides.
    EXPECT_EQ(check.refuses_all().has_value(), !c.reader_called);
  }
}

// ---------------------------------------------------------------- PartialFile

TEST(PartialFile, LivesBesideTheTargetAndReachesItOnlyByCommit) {
  const TempDir dir;
  const std::string target = (dir.path() / "Corvana-Setup.exe").string();
  std::string error;
  auto file = PartialFile::create(target, "Corvana-Setup.exe", error);
  ASSERT_TRUE(file) << error;
  const fs::path temp = file->path();
  // The same folder also means the same filesystem, where a rename can put the finished file in
  // place without copying it.
  EXPECT_EQ(temp.parent_path(), dir.path());
  EXPECT_EQ(temp.extension(), ".exe");  // checking tools may go by it
  EXPECT_NE(temp.filename().string().find("Corvana-Setup.partial-"), std::string::npos);
  // The user's alone, not what the umask would leave open: the private-file
  // layer makes it.
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // `symlink_status` describes the entry itself and would not follow a link. The expected mode is
  // 0600, where a common umask of 022 would leave an ordinary new file at 0644.
  EXPECT_EQ(fs::symlink_status(temp).permissions(), owner_only);
  ASSERT_TRUE(file->write(std::span<const char>("abc", 3), error)) << error;
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(file->commit(error)) << error;
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_EQ(fs::symlink_status(target).permissions(), owner_only);
  // Checked while `file` still exists: the temporary name is gone after the commit itself, not
  // only once the object is destroyed.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"Corvana-Setup.exe"});
}

TEST(PartialFile, IsRemovedWhenNotCommittedAndLeavesAnOldTargetAlone) {
  const TempDir dir;
  const std::string target = (dir.path() / "corvana.bin").string();
  std::ofstream(target) << "previous";
  std::string error;
  {
    auto file = PartialFile::create(target, "corvana.bin", error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->write(std::span<const char>("half", 4), error));
    // A second file for the same target gets its own name.
    auto second = PartialFile::create(target, "corvana.bin", error);
    ASSERT_TRUE(second) << error;
    EXPECT_NE(second->path(), file->path());
    // Three names become two: the old target and the second partial file. The moved-from `second`
    // no longer owns that file, so its destructor at the end of the block must not touch it.
    file = std::move(second);  // the first one is discarded here
    EXPECT_EQ(dir.names().size(), 2u);
  }
  // Leaving the block without a commit removed the remaining partial file, and the half-written
  // data never reached the target.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"corvana.bin"});
  EXPECT_EQ(read_file(target), "previous");
}

TEST(PartialFile, AFolderThatCannotBeWrittenIsAnError) {
  const TempDir dir;
  std::string error;
  // The folder "missing" is never made, and `create` does not make it either: it returns nothing
  // and fills `error`.
  const auto file =
      PartialFile::create((dir.path() / "missing" / "x.pkg").string(), "x.pkg", error);
  EXPECT_FALSE(file);
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvana::update
