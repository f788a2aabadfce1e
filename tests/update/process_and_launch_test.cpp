// Launch and check commands as argument vectors, and the spawning underneath
// them run for real.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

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

// Only the vectors are compared here; nothing is launched. On Windows the installer is itself the
// program, while the other two systems pass it to an opener as the second element.
TEST_P(LaunchArgv, RunsTheInstallerOrTheOpenCommandWithThePathAsOneArgument) {
  EXPECT_EQ(installer_launch_argv(GetParam().os, kAwkwardPath), GetParam().argv);
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchArgv,
                         ::testing::Values(LaunchCase{Os::Win, {kAwkwardPath}},
                                           LaunchCase{Os::Mac, {"open", kAwkwardPath}},
                                           LaunchCase{Os::Linux, {"xdg-open", kAwkwardPath}}));

// The same identifier is written out in the codesign requirement, in kPkgutilReport and in an
// expected reason below, so they have to change together.
const std::string kTeam = "AB12CD34EF";

// The download still has its temporary name when it is checked, so the kind of installer comes
// from the final name while the tools receive the temporary path.
TEST(MacCheck, ToolsChosenByTheFinalNameAndBoundToTheTeam) {
  // The team is part of the requirement, so the exit status of codesign already answers for it.
  // The pkgutil arguments carry no team, which is why that step has to ask for its output to be
  // read.
  const std::vector<std::string> codesign = {
      "codesign", "--verify", "--deep", "--strict",
      "-R=anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"", "/c/tmp.partial"};
  const std::vector<std::string> pkgutil = {"pkgutil", "--check-signature", "/c/tmp.partial"};
  const std::vector<std::string> spctl = {"spctl", "--assess", "--type", "install", "/c/tmp.partial"};
  struct Case {
    std::string file_name;
    std::vector<std::vector<std::string>> argvs;
  };
  // Only the last extension counts, in either case: "Corvana.pkg.dmg" goes to codesign, and so
  // does "pkg", which has no extension.
  const std::vector<Case> cases = {
      {"Corvana.pkg", {pkgutil, spctl}}, {"Corvana.PKG", {pkgutil, spctl}},
      {"Corvana.dmg", {codesign}},       {"Corvana.pkg.dmg", {codesign}},
      {"pkg", {codesign}},               {"Corvana.app", {codesign}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    std::vector<std::vector<std::string>> argvs;
    bool pkgutil_output_read = false;
    for (const MacCheckStep& step : mac_check_steps("/c/tmp.partial", c.file_name, kTeam)) {
      argvs.push_back(step.argv);
      if (step.argv[0] == "pkgutil") pkgutil_output_read = step.needs_team_certificate;
    }
    EXPECT_EQ(argvs, c.argvs);
    // Only the package rows expect two tools, so a size of 2 stands for the package route here.
    EXPECT_EQ(pkgutil_output_read, c.argvs.size() == 2);
  }
}

// The identifier is placed between quotes in the requirement, where a quote of its own would end
// the string early. The last two bad values are ten characters long, so a check of the length
// alone would let them through.
TEST(MacCheck, OnlyTeamIdentifiersReachTheCodeRequirement) {
  EXPECT_TRUE(is_mac_team_id("AB12CD34EF"));
  for (const char* bad : {"", "ab12cd34ef", "AB12CD34E", "AB12CD34EFG", "AB12CD34E\"", "AB\" or 1 ="})
    EXPECT_FALSE(is_mac_team_id(bad)) << bad;
}

// Entry 1 of the chain is the leaf, the certificate that signed the package; the entries after it
// lead up to the root.
const std::string kPkgutilReport =
    "Package \"Corvana.pkg\":\n"
    "   Status: signed by a developer certificate issued by Apple for distribution\n"
    "   Certificate Chain:\n"
    "    1. Developer ID Installer: Corvana Ltd (AB12CD34EF)\n"
    "       Expires: 2031-01-01 00:00:00 +0000\n"
    "    2. Developer ID Certification Authority\n"
    "    3. Apple Root CA\n";

TEST(MacCheck, ThePackageCertificateMustBeTheTeamsInstallerCertificate) {
  // Swaps the text of entry 1 and leaves the rest of the report as it is. The length comes from a
  // second copy of that text, so it must match kPkgutilReport exactly or the cut falls in the
  // wrong place.
  auto report_with = [](const std::string& leaf) {
    std::string r = kPkgutilReport;
    r.replace(r.find("1. Developer"), std::string("1. Developer ID Installer: Corvana Ltd (AB12CD34EF)").size(), leaf);
    return r;
  };
  EXPECT_TRUE(pkgutil_names_team(kPkgutilReport, kTeam));
  EXPECT_FALSE(pkgutil_names_team(kPkgutilReport, "ZZ12CD34EF"));
  // The right team is not enough: the leaf must also be an installer certificate, not an
  // application one.
  EXPECT_FALSE(pkgutil_names_team(report_with("1. Developer ID Application: Corvana Ltd (AB12CD34EF)"), kTeam));
  EXPECT_FALSE(pkgutil_names_team(report_with("1. Developer ID Installer: Other (ZZ99ZZ99ZZ)"), kTeam));
  // The team must be the leaf's, not merely appear further down the chain.
  EXPECT_FALSE(pkgutil_names_team(report_with("1. Developer ID Installer: Other (ZZ99ZZ99ZZ)") +
                                      "    4. Developer ID Installer: Corvana Ltd (AB12CD34EF)\n",
                                  kTeam));
  EXPECT_FALSE(pkgutil_names_team("Status: no signature\n", kTeam));
}

struct VerdictCase {
  std::string what;
  std::string team;
  // Each answer is exit status, error, output. A status of nullopt means the tool gave none,
  // because it did not start or was stopped.
  std::vector<RunResult> runs;  // what each tool answers, in order
  bool trusted;
  std::string reason_part;
  // Shows where the check ended: it stops at the first tool that fails, and at 0 when the team
  // itself is refused before a tool is run.
  std::size_t tools_run;
};

std::ostream& operator<<(std::ostream& out, const VerdictCase& c) { return out << c.what; }

class MacVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(MacVerdict, EveryToolMustPassAndNameTheTeam) {
  std::vector<std::vector<std::string>> ran;
  // The check receives its runner as a function, so scripted answers replace the real tools and
  // each command line is recorded.
  const MacSignatureCheck check(GetParam().team,
                                [&](const std::vector<std::string>& argv, const RunOptions& options) {
                                  EXPECT_EQ(options.time_limit, kRunTimeLimit);
                                  ran.push_back(argv);
                                  const auto& runs = GetParam().runs;
                                  // The call was recorded just above, so the first one reads
                                  // runs[0]. A call beyond the script gets a success instead of an
                                  // out-of-range read, and the count of tools then exposes it.
                                  return ran.size() <= runs.size() ? runs[ran.size() - 1] : RunResult{0, "", ""};
                                });
  const Verdict v = check.check({"/c/Corvana.partial-1.pkg", "Corvana.pkg", "https://x/Corvana.pkg"});
  EXPECT_EQ(v.trusted, GetParam().trusted);
  EXPECT_NE(v.reason.find(GetParam().reason_part), std::string::npos) << v.reason;
  ASSERT_EQ(ran.size(), GetParam().tools_run);
  // The tools look at the file as downloaded, chosen by its final name.
  if (!ran.empty()) {
    EXPECT_EQ(ran[0], (std::vector<std::string>{"pkgutil", "--check-signature", "/c/Corvana.partial-1.pkg"}));
  }
}

// A status of 0 from pkgutil does not settle it: in signed_by_another_team the leaf names
// ZZ99ZZ99ZZ, so the check ends there and spctl is not run. The row names become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MacVerdict,
    ::testing::Values(
        VerdictCase{"signed_by_the_team", kTeam, {{0, "", kPkgutilReport}, {0, "", ""}}, true, "", 2},
        VerdictCase{"signed_by_another_team", kTeam, {{0, "", "    1. Developer ID Installer: X (ZZ99ZZ99ZZ)\n"}},
                    false, "team AB12CD34EF", 1},
        VerdictCase{"unsigned", kTeam, {{1, "", ""}}, false, "exit status 1", 1},
        VerdictCase{"gatekeeper_refuses", kTeam, {{0, "", kPkgutilReport}, {3, "", ""}}, false,
                    "spctl rejected the installer (exit status 3)", 2},
        VerdictCase{"tool_missing", kTeam, {{std::nullopt, "cannot start pkgutil", ""}}, false,
                    "cannot start pkgutil", 1},
        VerdictCase{"tool_hangs", kTeam, {{std::nullopt, "pkgutil did not finish within 30 s and was stopped", ""}},
                    false, "did not finish", 1},
        VerdictCase{"no_team_set", "", {}, false, "UPDATE_MAC_TEAM_ID is empty", 0},
        VerdictCase{"malformed_team", "AB\" or 1", {}, false, "not a team identifier", 0}),
    [](const ::testing::TestParamInfo<VerdictCase>& c) { return c.param.what; });

// ---------------------------------------------------------------- real processes

TEST(RunAndWait, ReturnsTheExitStatusAndPassesArgumentsVerbatim) {
  EXPECT_EQ(run_and_wait({"sh", "-c", "exit 3"}).exit_status, 3);
  // $1 must arrive unexpanded and unsplit: no shell sits between us and sh.
  const RunResult same =
      run_and_wait({"sh", "-c", "test \"$1\" = \"$2\"", "sh", kAwkwardPath,
                    "/tmp/My Installers/Corvana \"1.2\"; rm -rf ~ $(id).pkg"});
  // The argument after the script fills $0, so the path arrives as $1 and its written-out twin as
  // $2. The shell returns 0 only if the two are equal.
  EXPECT_EQ(same.exit_status, 0);
}

TEST(RunAndWait, AProgramThatCannotStartHasNoExitStatus) {
  const RunResult r = run_and_wait({"corvana-no-such-program-xyz"});
  EXPECT_FALSE(r.exit_status);
  EXPECT_NE(r.error.find("corvana-no-such-program-xyz"), std::string::npos) << r.error;
  // An empty vector names no program and ends the same way, without a status.
  EXPECT_FALSE(run_and_wait({}).exit_status);
}

TEST(RunAndWait, ASignalIsNotAnExitStatus) {
  // $$ is the shell's own process id, so it ends by the signal and never returns a status. The
  // result stays empty, so a killed tool cannot pass for one that finished.
  EXPECT_FALSE(run_and_wait({"sh", "-c", "kill -TERM $$"}).exit_status);
}

TEST(RunAndWait, ACaptureKeepsTheOutputUpToItsCap) {
  RunOptions capture;
  capture.capture_output = true;
  const RunResult small = run_and_wait({"sh", "-c", "printf 'one\\ntwo\\n'"}, capture);
  EXPECT_EQ(small.exit_status, 0);
  // The shell's printf makes the line breaks, and the capture keeps the final one too.
  EXPECT_EQ(small.output, "one\ntwo\n");
  // A flood is read to its end (the tool never blocks on a full pipe) but
  // only the cap is kept.
  const RunResult big = run_and_wait({"sh", "-c", "head -c 1000000 /dev/zero"}, capture);
  EXPECT_EQ(big.exit_status, 0);
  // This holds only while the cap is below the 1,000,000 bytes written.
  EXPECT_EQ(big.output.size(), kRunOutputCap);
  EXPECT_TRUE(run_and_wait({"sh", "-c", "echo hidden"}).output.empty());  // not asked for
}

TEST(RunAndWait, AToolPastItsTimeLimitIsStopped) {
  using Clock = std::chrono::steady_clock;
  RunOptions quick;
  // Short against the 60 s sleeps, so a case can end early only by being stopped.
  quick.time_limit = std::chrono::milliseconds(300);
  quick.capture_output = true;
  struct Case {
    std::string what;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"sleeps", {"sh", "-c", "sleep 60"}},
      // Ignores SIGTERM: SIGKILL follows.
      {"ignores_term", {"sh", "-c", "trap '' TERM; while :; do sleep 1; done"}},
      // Its child keeps the output pipe open after it: the group goes.
      {"child_holds_the_pipe", {"sh", "-c", "sleep 60 & wait"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = Clock::now();
    const RunResult r = run_and_wait(c.argv, quick);
    // Leaves room for the step from SIGTERM to SIGKILL and for a busy machine, yet is far below
    // the 60 s that a call waiting for the sleep would take.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(r.exit_status);
    EXPECT_NE(r.error.find("did not finish within"), std::string::npos) << r.error;
  }
  std::stop_source stop;
  RunOptions cancellable;
  cancellable.cancel = stop.get_token();
  // run_and_wait blocks this thread, so the request has to come from another one. The pause gives
  // the child time to start. The thread joins when it is destroyed, before the stop source it
  // refers to, which is declared earlier.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const RunResult cancelled = run_and_wait({"sh", "-c", "sleep 60"}, cancellable);
  EXPECT_FALSE(cancelled.exit_status);
  EXPECT_NE(cancelled.error.find("cancelled"), std::string::npos) << cancelled.error;
}

// This program ignores SIGPIPE and may block signals on the calling thread;
// a tool must not inherit either.
TEST(RunAndWait, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Signal handling belongs to the whole process and the mask to this thread, so both are saved
  // and put back for the tests that follow.
  struct sigaction saved_pipe {}, saved_hup {};
  ::sigaction(SIGPIPE, &ignore, &saved_pipe);
  ::sigaction(SIGHUP, &ignore, &saved_hup);
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);

  RunOptions capture;
  capture.capture_output = true;
  // Both children have to start while the changed signals are in force. With the usual Linux
  // numbers, an inherited mask would show as 16896 (bits 9 and 14) and inherited ignores as 4097
  // (bits 0 and 12).
  const RunResult r = run_and_wait({"sh", "-c", "grep -E '^Sig(Ign|Blk):' /proc/self/status"}, capture);
  // And what spawn_detached starts (an installer, an opener) gets the same.
  const auto dir = std::filesystem::temp_directory_path() / ("corvana-sig-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "status";
  // The result is only asserted after the signals are restored, because a failed ASSERT leaves the
  // test at once and would skip the restore.
  const SpawnResult d =
      spawn_detached({"sh", "-c", "grep -E '^Sig(Ign|Blk):' /proc/self/status > \"$1\"", "sh", out.string()});

  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);

  // The C library reserves the signals between 31 and SIGRTMIN for itself;
  // its spawn leaves them ignored and the child's own C library sets them up
  // again. Every other signal must be at its default and unblocked.
  const auto ours = [](const std::string& report) {
    std::istringstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      std::uint64_t bits = std::stoull(line.substr(tab + 1), nullptr, 16);
      // Signal n is bit n - 1. With SIGRTMIN at 34 this clears bits 31 and 32, for signals 32 and
      // 33.
      for (int sig = 32; sig < SIGRTMIN; ++sig) bits &= ~(std::uint64_t{1} << (sig - 1));
      // The name keeps its colon, so a line of zeros becomes "SigBlk: 0", the form compared below.
      lines.push_back(line.substr(0, tab) + " " + std::to_string(bits));
    }
    return lines;
  };
  const std::vector<std::string> clean = {"SigBlk: 0", "SigIgn: 0"};
  EXPECT_EQ(ours(r.output), clean) << r.output;
  ASSERT_TRUE(d.started) << d.error;
  int status = 0;
  // The detached program is still a child of this process. Waiting for it reaps it and also
  // ensures that its output file is complete before it is read.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(d.process_id), &status, 0), d.process_id);
  std::ifstream in(out);
  const std::string detached((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ours(detached), clean) << detached;
  std::filesystem::remove_all(dir);
}

TEST(SpawnDetached, StartsWithoutWaitingInASessionOfItsOwn) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvana-spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "out file.txt";
  // The child blocks on a FIFO until spawn_detached has returned to us, then
  // reports its session id.
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The child cannot end before the gate is written, so a spawn_detached that waited for it would
  // hang here.
  const SpawnResult r = spawn_detached(
      {"sh", "-c", "read go < \"$2\"; ps -o sid= -p $$ > \"$1\"", "sh", out.string(),
       gate.string()});
  ASSERT_TRUE(r.started) << r.error;
  // Opening a FIFO for writing waits until the child has opened it for reading. The temporary
  // stream closes at the end of this statement, which flushes the line to the child.
  std::ofstream(gate) << "go\n";
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(r.process_id), &status, 0), r.process_id);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  // Stays 0 if the file is empty, which matches no process id. Reading a number also skips the
  // blanks ps may put before it.
  long sid = 0;
  in >> sid;
  EXPECT_EQ(sid, r.process_id);  // the child leads its own session
  // getsid(0) is the session of this test, which the child must have left.
  EXPECT_NE(sid, ::getsid(0));
  std::filesystem::remove_all(dir);
}

// A program that is not found is known by the time the call returns: it shows in the result
// itself, not as a later exit status of some child.
TEST(SpawnDetached, AMissingProgramIsReportedNotStarted) {
  const SpawnResult r = spawn_detached({"corvana-no-such-program-xyz", "/tmp/x"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("corvana-no-such-program-xyz"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace corvana::update
