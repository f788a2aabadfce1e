#pragma once
// The stand-in installer (standin_installer_win.cpp) in the forms the WIN
// installer check must tell apart, made at test time in a folder of the
// caller's: signed by the pinned publisher, unsigned, signed and then
// changed, and signed by another publisher of the same CA. The chain comes
// from tests/peers/make_code_signing.sh and the signatures from osslsigncode;
// both are Linux tools, run through the host spawner.
//
// Each form is a program that runs and records its launch, so a check that
// was skipped would show as a launch, not as a crash.
//
// The chain's root is trusted nowhere: Wine's WinVerifyTrust ignores chain
// errors (an untrusted root, expiry, key usage), so a signature by the test
// CA passes there as a trusted one would on Windows. What Wine does check,
// and these forms exercise, is the signature's presence, the digest over the
// file and the signer certificate it reports.
//
// Thread contract: construction throws std::runtime_error when a tool fails;
// afterwards immutable.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/peer_files.h"

namespace corvana::update::test {

enum class Standin { Signed, Unsigned, ChangedAfterSigning, OtherPublisher };

// The publisher the signed form's certificate names.
inline constexpr const char* kTestPublisher = "Corvana Test Publisher";

// <build>/bin/update_standin_installer.exe
inline std::string standin_program() {
  const char* build = std::getenv("CORVANA_BINARY_DIR");
  return std::string(build ? build : ".") + "/bin/update_standin_installer.exe";
}

class SignedStandins {
 public:
  explicit SignedStandins(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string chain = dir_ + "/chain";
    run({"bash", corvana::test::peer_file("make_code_signing.sh"), chain});
    std::filesystem::copy_file(standin_program(), path(Standin::Unsigned),
                               std::filesystem::copy_options::overwrite_existing);
    sign(chain + "/signer.pfx", chain, path(Standin::Signed));
    sign(chain + "/other_signer.pfx", chain, path(Standin::OtherPublisher));
    change_signed_content(path(Standin::Signed), path(Standin::ChangedAfterSigning));
  }

  std::string path(Standin form) const {
    switch (form) {
      case Standin::Signed: return dir_ + "/signed.exe";
      case Standin::Unsigned: return dir_ + "/unsigned.exe";
      case Standin::ChangedAfterSigning: return dir_ + "/changed.exe";
      case Standin::OtherPublisher: return dir_ + "/other.exe";
    }
    return {};
  }

 private:
  static void run(std::vector<std::string> argv) {
    const std::string what = argv[0];
    corvana::test::ChildProcess tool(
        {.argv = std::move(argv), .pipe_stdout = true, .pipe_stderr = true});
    if (!tool.wait_exit(std::chrono::minutes(2)) || tool.exit_code() != 0)
      throw std::runtime_error("SignedStandins: " + what + " failed: " + tool.output() + tool.errors());
  }

  void sign(const std::string& pfx, const std::string& chain, const std::string& out) const {
    run({"osslsigncode", "sign", "-pkcs12", pfx, "-readpass", chain + "/pfx.password", "-h", "sha256", "-in",
         path(Standin::Unsigned), "-out", out});
  }

  // One letter of the DOS stub's message: inside the signed digest, yet the
  // program still runs exactly as before.
  static void change_signed_content(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string stub = "This program cannot be run in DOS mode";
    const auto at = bytes.find(stub);
    if (at == std::string::npos || at > 512)
      throw std::runtime_error("SignedStandins: no DOS stub message in " + from);
    bytes[at] = 't';
    std::ofstream(to, std::ios::binary) << bytes;
  }

  std::string dir_;
};

}  // namespace corvana::update::test
