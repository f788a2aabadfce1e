// The executable as a process: with --accept-update and --unattended it
// downloads, checks and hands the installer over (LINUX: to the system's
// opener; WIN: the installer itself is run, with no arguments), then ends
// with status 0 without ever showing the login window.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "gui/app_process.h"
#include "support/host_path.h"
#include "support/https_backend.h"
#include "support/read_file.h"
#ifdef _WIN32
#include "launch_record_win.h"
#include "signed_standins_win.h"
#else
#include "test_key_pair.h"
#endif

namespace corvana::update {
namespace {

namespace fs = std::filesystem;
using corvana::gui::test::AppProcess;
using corvana::gui::test::linker_executable;
using corvana::test::HttpsBackend;
using corvana::test::RouteOptions;
using namespace std::chrono_literals;

#ifndef _WIN32
using test::TestKeyPair;

// Reads what a writer puts into the FIFO at `path`, waiting at most `limit`
// for it to come.
std::optional<std::string> read_fifo(const fs::path& path, std::chrono::milliseconds limit) {
  // O_NONBLOCK lets the open return at once although no writer has come yet. A blocking open would
  // wait without limit if the opener were never started.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out anew on each round, so the limit covers the whole read and not
    // each wait: with 10 s allowed and data after 4 s, the next poll waits 6 s at most.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both end the loop, keeping what has been read so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // the writer is done
  }
  ::close(fd);
  // A writer that never came and one that wrote nothing look the same to the caller.
  if (text.empty()) return std::nullopt;
  return text;
}

TEST(UpdateApp, AcceptedUpdateIsDownloadedCheckedOpenedAndTheProgramEnds) {
  const HttpsBackend backend;
  const fs::path dir = backend.dir();
  const fs::path cache = dir / "cache", bin = dir / "bin", launched = dir / "launched";
  fs::create_directories(cache);
  fs::create_directories(bin);
  // The FIFO has to exist before the opener runs; otherwise the script's redirection would create
  // an ordinary file of that name.
  ASSERT_EQ(::mkfifo(launched.c_str(), 0600), 0);

  // The system's opener, standing in for xdg-open: it reports its arguments.
  const fs::path opener = bin / "xdg-open";
  // Each argument gets its own line, so a second argument would show up as an extra line. The
  // stream closes at the end of the statement, which matters because Linux refuses to execute a
  // file still open for writing.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << launched.string() << "'\n";
  // A newly written file has no execute permission, and without it the script could not be started
  // through PATH.
  fs::permissions(opener, fs::perms::owner_all);

  const TestKeyPair key;
  const fs::path key_file = dir / "update_key.pem";
  std::ofstream(key_file) << key.public_pem();
  const std::string body = HttpsBackend::generated_body(120'000);
  const fs::path body_file = dir / "installer", sig_file = dir / "installer.sig";
  std::ofstream(body_file, std::ios::binary) << body;
  // Signs the 6 bytes of "1.2.0" and its newline, then the 120,000 body bytes. The version must
  // equal the one in the manifest below, or the check would refuse the installer.
  std::ofstream(sig_file, std::ios::binary) << key.sign_installer("1.2.0", body);

  // The generic url and linux_url differ, and only the latter gets a route here, so the download
  // works only if the platform's own entry is chosen.
  backend.set_route("/version_info.json", 200,
                    nlohmann::json{{"version", "1.2.0"},
                                   {"url", backend.url() + "/releases/generic"},
                                   {"win_name", "Corvana-Setup.exe"},
                                   {"linux_url", backend.url() + "/releases/corvana.run"},
                                   {"linux_name", "corvana.run"}}
                        .dump());
  RouteOptions installer;
  installer.body_file = body_file.string();
  backend.set_route("/releases/corvana.run", 200, "", installer);
  RouteOptions signature;
  signature.body_file = sig_file.string();
  // The signature is served at the installer's URL with ".sig" added.
  backend.set_route("/releases/corvana.run.sig", 200, "", signature);

  const char* path = std::getenv("PATH");
  AppProcess app(linker_executable(), {"--accept-update", "--unattended"},
                 {"QT_QPA_PLATFORM=offscreen", "CORVANA_MANIFEST_URL=" + backend.url() + "/version_info.json",
                  "CORVANA_CA_FILE=" + backend.ca_file(), "CORVANA_CACHE_DIR=" + cache.string(),
                  "CORVANA_UPDATE_PUBKEY=" + key_file.string(),
                  "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                  "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"});
  // The script blocks on opening the FIFO until read_fifo runs below, so this exit also shows that
  // the program does not wait for the opener to finish.
  EXPECT_EQ(app.wait_exit(60s), 0) << app.out() << app.err();
  EXPECT_NE(app.out().find("Update Ready: The update will now be installed."), std::string::npos)
      << app.out();
  EXPECT_EQ(app.out().find("Login window shown"), std::string::npos) << app.out();

  const fs::path target = cache / "updates" / "corvana.run";
  // The exact comparison proves that the opener got one argument, the full path of the downloaded
  // file.
  EXPECT_EQ(read_fifo(launched, 10s), target.string() + "\n");
  std::ifstream in(target, std::ios::binary);
  const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, body);
}

#else  // _WIN32

TEST(UpdateApp, AcceptedUpdateIsDownloadedCheckedRunAndTheProgramEnds) {
  const HttpsBackend backend;
  const fs::path dir = backend.dir();
  const fs::path cache = dir / "user cache";  // a blank in the installer's path
  fs::create_directories(cache);
  // Runs the signing tools in its constructor and throws if one fails, which ends the test before
  // the program starts.
  const test::SignedStandins standins((dir / "standins").string());
  const test::LaunchRecord record((dir / "launched").string());

  // No key file or ".sig" route is needed here: the signature is inside the executable, and the
  // publisher name set below decides whether it is accepted.
  const std::string installer = standins.path(test::Standin::Signed);
  backend.set_route("/version_info.json", 200,
                    nlohmann::json{{"version", "1.2.0"},
                                   {"url", backend.url() + "/releases/generic"},
                                   {"win_url", backend.url() + "/releases/Corvana-Setup-1.2.0.exe"},
                                   {"win_name", "Corvana-Setup-1.2.0.exe"},
                                   {"linux_url", backend.url() + "/releases/corvana.run"},
                                   {"linux_name", "corvana.run"}}
                        .dump());
  RouteOptions body;
  body.body_file = corvana::test::host_path(installer);  // read by the Linux backend
  backend.set_route("/releases/Corvana-Setup-1.2.0.exe", 200, "", body);

  // The publisher pin as the test build would set UPDATE_WIN_PUBLISHER.
  AppProcess app(linker_executable(), {"--accept-update", "--unattended"},
                 {"QT_QPA_PLATFORM=offscreen", "CORVANA_MANIFEST_URL=" + backend.url() + "/version_info.json",
                  "CORVANA_CA_FILE=" + backend.ca_file(), "CORVANA_CACHE_DIR=" + cache.string(),
                  std::string("CORVANA_UPDATE_WIN_PUBLISHER=") + test::kTestPublisher, record.environment_entry(),
                  "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"});
  EXPECT_EQ(app.wait_exit(60s), 0) << app.out() << app.err();
  EXPECT_NE(app.out().find("Update Ready: The update will now be installed."), std::string::npos)
      << app.out();
  EXPECT_EQ(app.out().find("Login window shown"), std::string::npos) << app.out();

  // The downloaded file itself ran, with nothing after its name.
  const fs::path target = cache / "updates" / "Corvana-Setup-1.2.0.exe";
  // The installer is a process of its own and may write its record after the program has ended,
  // hence the separate wait.
  const std::optional<std::string> launched = record.wait(20s);
  ASSERT_TRUE(launched) << "the installer did not run\n" << app.out();
  // The record's first line is the path the installer ran from. Comparing as fs::path treats a
  // slash and a backslash as the same separator on Windows.
  EXPECT_EQ(fs::path(launched->substr(0, launched->find('\n'))), target) << *launched;
  // The path line ends with one newline and each argument would add another, so a count of 1 means
  // there were no arguments; one argument would give 2.
  EXPECT_EQ(std::count(launched->begin(), launched->end(), '\n'), 1) << *launched;
  // Compares the whole content, so a file cut short or altered on its way through the download
  // would fail here even though it ran.
  EXPECT_EQ(corvana::test::read_file(target), corvana::test::read_file(installer));
}

#endif  // _WIN32

}  // namespace
}  // namespace corvana::update
