// Starting programs on Windows: the command line checked against the
// system's own parser, and run_and_wait and spawn_detached on real child
// processes (update_spawn_child, built beside this test).
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <chrono>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "update/process_spawn.h"

namespace corvana::update {
namespace {

using namespace std::chrono_literals;

std::vector<std::wstring> split_by_the_system(const std::wstring& line) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(line.c_str(), &count);
  if (words == nullptr) return {};
  std::vector<std::wstring> out(words, words + count);
  LocalFree(words);
  return out;
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  struct Case {
    const char* what;
    std::vector<std::wstring> argv;
  };
  const Case cases[] = {
      {"plain", {L"tool", L"--check", L"C:\\x\\setup.exe"}},
      {"empty_argument", {L"tool", L"", L"after"}},
      {"blanks", {L"tool", L"C:\\My Installers\\setup 1.2.exe", L"tab\there", L"new\nline"}},
      {"quotes", {L"tool", L"say \"hi\"", L"\"", L"\"\"", L"a\"b"}},
      {"trailing_backslash", {L"tool", L"C:\\dir\\", L"C:\\dir with blank\\", L"C:\\two\\\\"}},
      {"backslashes_before_a_quote", {L"tool", L"a\\\"b", L"a\\\\\"b", L"\\\"", L"\\\\server\\share\\"}},
      {"awkward_path", {L"tool", L"C:\\My Installers\\Corvana \"1.2\"; del * & echo %PATH%.exe"}},
      {"not_ascii", {L"tool", L"Pr\u00fcfstand \u00dcn\u00efcode", L"\u65e5\u672c"}},
      // The program name is read without escapes: quoted when it has blanks,
      // its backslashes left alone, a trailing one too.
      {"program_with_blanks", {L"C:\\Program Files\\Tool\\tool.exe", L"x"}},
      {"program_ending_in_a_backslash", {L"C:\\dir with blank\\", L"x y"}},
      {"program_ending_in_a_backslash_without_blanks", {L"C:\\dir\\", L"x"}},
      {"program_alone", {L"tool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::wstring> line = windows_command_line(c.argv);
    ASSERT_TRUE(line);
    EXPECT_EQ(split_by_the_system(*line), c.argv);
  }
}

TEST(WindowsCommandLine, WhatNoCommandLineCanCarryIsRefused) {
  EXPECT_FALSE(windows_command_line({}));
  EXPECT_FALSE(windows_command_line({L"C:\\odd\"name\\tool.exe", L"x"}));
}

std::string child_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"update_spawn_child.exe";
  const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), child_path());
  return args;
}

// Whether the process `pid` ends within `limit` (or is gone already).
bool ends_within(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

DWORD first_number(const std::string& text) {
  std::istringstream in(text);
  unsigned long n = 0;
  in >> n;
  return static_cast<DWORD>(n);
}

TEST(RunAndWait, ReturnsTheExitStatusAndPassesArgumentsVerbatim) {
  EXPECT_EQ(run_and_wait(child({"exit", "3"})).exit_status, 3);
  RunOptions capture;
  capture.capture_output = true;
  const std::vector<std::string> awkward = {
      "C:\\My Installers\\Corvana \"1.2\"; del * & echo %PATH%.exe", "", "C:\\dir with blank\\", "a\\\"b",
      "Pr\xC3\xBC" "fstand"};
  std::vector<std::string> argv = child({"args"});
  argv.insert(argv.end(), awkward.begin(), awkward.end());
  const RunResult r = run_and_wait(argv, capture);
  EXPECT_EQ(r.exit_status, 0) << r.error;
  std::string expected;
  for (const std::string& a : awkward) expected += a + '\0';
  EXPECT_EQ(r.output, expected);
}

TEST(RunAndWait, AProgramThatCannotStartHasNoExitStatus) {
  const RunResult missing = run_and_wait({"corvana-no-such-program-xyz"});
  EXPECT_FALSE(missing.exit_status);
  EXPECT_NE(missing.error.find("corvana-no-such-program-xyz"), std::string::npos) << missing.error;
  EXPECT_FALSE(run_and_wait({}).exit_status);
  const RunResult quoted = run_and_wait({"C:\\odd\"name\\tool.exe"});
  EXPECT_FALSE(quoted.exit_status);
  EXPECT_NE(quoted.error.find("cannot hold"), std::string::npos) << quoted.error;
}

TEST(RunAndWait, ACaptureKeepsTheStandardOutputUpToItsCap) {
  RunOptions capture;
  capture.capture_output = true;
  const RunResult small = run_and_wait(child({"print", "one\ntwo\n"}), capture);
  EXPECT_EQ(small.exit_status, 0);
  EXPECT_EQ(small.output, "one\ntwo\n");
  // A flood is read to its end (the tool never blocks on a full pipe) but
  // only the cap is kept.
  const RunResult big = run_and_wait(child({"flood", "1000000"}), capture);
  EXPECT_EQ(big.exit_status, 0);
  EXPECT_EQ(big.output.size(), kRunOutputCap);
  EXPECT_TRUE(run_and_wait(child({"stderr", "hidden"}), capture).output.empty());  // standard error is not kept
  EXPECT_TRUE(run_and_wait(child({"print", "hidden"})).output.empty());            // not asked for
  // Standard input is at its end at once: a tool waiting for input would
  // otherwise hold the check until its time limit.
  EXPECT_EQ(run_and_wait(child({"stdin"})).exit_status, 0);
}

TEST(RunAndWait, AToolPastItsTimeLimitIsStoppedWithAllItStarted) {
  using Clock = std::chrono::steady_clock;
  RunOptions quick;
  // Long enough for the child to start its own child and report it (two
  // process starts under Wine on a busy machine), far below the sleeps.
  quick.time_limit = 3s;
  quick.capture_output = true;
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    bool started_a_grandchild;
  };
  const std::vector<Case> cases = {
      {"sleeps", child({"sleep", "60000"}), false},
      {"its_child_holds_the_pipe_too", child({"grandchild", "60000", "keep", "stay"}), true},
      // It ends at once, but what it started keeps the output open.
      {"its_child_holds_the_pipe_after_it", child({"grandchild", "60000", "keep", "exit"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = Clock::now();
    const RunResult r = run_and_wait(c.argv, quick);
    EXPECT_LT(Clock::now() - started, 20s);
    EXPECT_FALSE(r.exit_status);
    EXPECT_NE(r.error.find("did not finish within"), std::string::npos) << r.error;
    if (c.started_a_grandchild) {
      const DWORD grandchild = first_number(r.output);
      ASSERT_NE(grandchild, 0u) << r.output;
      EXPECT_TRUE(ends_within(grandchild, 5s));
    }
  }
  std::stop_source stop;
  RunOptions cancellable;
  cancellable.cancel = stop.get_token();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto started = Clock::now();
  const RunResult cancelled = run_and_wait(child({"sleep", "60000"}), cancellable);
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_FALSE(cancelled.exit_status);
  EXPECT_NE(cancelled.error.find("cancelled"), std::string::npos) << cancelled.error;
}

TEST(RunAndWait, WhatAFinishedToolLeftRunningEndsWithTheCall) {
  RunOptions capture;
  capture.capture_output = true;
  const RunResult r = run_and_wait(child({"grandchild", "60000", "drop", "exit"}), capture);
  EXPECT_EQ(r.exit_status, 0) << r.error;
  const DWORD grandchild = first_number(r.output);
  ASSERT_NE(grandchild, 0u) << r.output;
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(SpawnDetached, StartsTheProgramAndDoesNotWaitForIt) {
  const SpawnResult r = spawn_detached(child({"sleep", "500"}));
  ASSERT_TRUE(r.started) << r.error;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(r.process_id));
  ASSERT_NE(process, nullptr) << "it was still running when spawn_detached returned";
  EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(process);
  EXPECT_FALSE(spawn_detached({"corvana-no-such-program-xyz"}).started);
}

}  // namespace
}  // namespace corvana::update
