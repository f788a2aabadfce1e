// Launch and check commands as argument vectors, and the spawning underneath
// them run for real.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "update/installer_launch.h"
#include "update/mac_signature_check.h"
#include "update/process_spawn.h"

namespace corvana::update {
namespace {

// Blanks, quotes and shell syntax must reach the program as one argument.
const std::string kAwkwardPath = "/tmp/My Installers/Corvana \"1.2\"; rm -rf ~ $(id).pkg";

struct LaunchCase {
  Os os;
  std::vector<std::string> argv;
};

class LaunchArgv : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchArgv, RunsTheInstallerOrTheOpenCommandWithThePathAsOneArgument) {
  EXPECT_EQ(installer_launch_argv(GetParam().os, kAwkwardPath), GetParam().argv);
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchArgv,
                         ::testing::Values(LaunchCase{Os::Win, {kAwkwardPath}},
                                           LaunchCase{Os::Mac, {"open", kAwkwardPath}},
                                           LaunchCase{Os::Linux, {"xdg-open", kAwkwardPath}}));

struct MacCheckCase {
  std::string file_name;
  std::vector<std::string> argv;
};

class MacCheckArgv : public ::testing::TestWithParam<MacCheckCase> {};

TEST_P(MacCheckArgv, PkgutilForPackagesCodesignOtherwise) {
  EXPECT_EQ(mac_check_argv("/c/tmp.partial", GetParam().file_name), GetParam().argv);
}

const std::vector<std::string> kCodesign = {"codesign", "--verify", "--deep", "--strict",
                                            "/c/tmp.partial"};
const std::vector<std::string> kPkgutil = {"pkgutil", "--check-signature", "/c/tmp.partial"};

INSTANTIATE_TEST_SUITE_P(Table, MacCheckArgv,
                         ::testing::Values(MacCheckCase{"Corvana.pkg", kPkgutil},
                                           MacCheckCase{"Corvana.PKG", kPkgutil},
                                           MacCheckCase{"Corvana.dmg", kCodesign},
                                           MacCheckCase{"Corvana.pkg.dmg", kCodesign},
                                           MacCheckCase{"pkg", kCodesign},
                                           MacCheckCase{"Corvana.app", kCodesign}));

struct VerdictCase {
  std::string what;
  RunResult run;
  bool trusted;
  std::string reason_part;
};

std::ostream& operator<<(std::ostream& out, const VerdictCase& c) { return out << c.what; }

class MacVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(MacVerdict, OnlyExitStatusZeroTrusts) {
  std::vector<std::string> ran;
  const MacSignatureCheck check([&](const std::vector<std::string>& argv) {
    ran = argv;
    return GetParam().run;
  });
  const Verdict v = check.check({"/c/Corvana.partial-1.pkg", "Corvana.pkg", "https://x/Corvana.pkg"});
  // The tool looks at the file as downloaded, chosen by its final name.
  EXPECT_EQ(ran, (std::vector<std::string>{"pkgutil", "--check-signature", "/c/Corvana.partial-1.pkg"}));
  EXPECT_EQ(v.trusted, GetParam().trusted);
  EXPECT_NE(v.reason.find(GetParam().reason_part), std::string::npos) << v.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MacVerdict,
    ::testing::Values(VerdictCase{"signed", {0, ""}, true, ""},
                      VerdictCase{"unsigned", {1, ""}, false, "exit status 1"},
                      VerdictCase{"tool_missing", {std::nullopt, "cannot start pkgutil"}, false,
                                  "cannot start pkgutil"}));

// ---------------------------------------------------------------- real processes

TEST(RunAndWait, ReturnsTheExitStatusAndPassesArgumentsVerbatim) {
  EXPECT_EQ(run_and_wait({"sh", "-c", "exit 3"}).exit_status, 3);
  // $1 must arrive unexpanded and unsplit: no shell sits between us and sh.
  const RunResult same =
      run_and_wait({"sh", "-c", "test \"$1\" = \"$2\"", "sh", kAwkwardPath,
                    "/tmp/My Installers/Corvana \"1.2\"; rm -rf ~ $(id).pkg"});
  EXPECT_EQ(same.exit_status, 0);
}

TEST(RunAndWait, AProgramThatCannotStartHasNoExitStatus) {
  const RunResult r = run_and_wait({"corvana-no-such-program-xyz"});
  EXPECT_FALSE(r.exit_status);
  EXPECT_NE(r.error.find("corvana-no-such-program-xyz"), std::string::npos) << r.error;
  EXPECT_FALSE(run_and_wait({}).exit_status);
}

TEST(RunAndWait, ASignalIsNotAnExitStatus) {
  EXPECT_FALSE(run_and_wait({"sh", "-c", "kill -TERM $$"}).exit_status);
}

TEST(SpawnDetached, StartsWithoutWaitingInASessionOfItsOwn) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvana-spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "out file.txt";
  // The child blocks on a FIFO until spawn_detached has returned to us, then
  // reports its session id.
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const SpawnResult r = spawn_detached(
      {"sh", "-c", "read go < \"$2\"; ps -o sid= -p $$ > \"$1\"", "sh", out.string(),
       gate.string()});
  ASSERT_TRUE(r.started) << r.error;
  std::ofstream(gate) << "go\n";
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(r.process_id), &status, 0), r.process_id);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  long sid = 0;
  in >> sid;
  EXPECT_EQ(sid, r.process_id);  // the child leads its own session
  EXPECT_NE(sid, ::getsid(0));
  std::filesystem::remove_all(dir);
}

TEST(SpawnDetached, AMissingProgramIsReportedNotStarted) {
  const SpawnResult r = spawn_detached({"corvana-no-such-program-xyz", "/tmp/x"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("corvana-no-such-program-xyz"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace corvana::update
