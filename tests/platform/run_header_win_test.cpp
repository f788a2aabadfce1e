// The run header on Windows names the process and the Windows that runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/run_header.h"

namespace corvana {
namespace {

TEST(RunHeaderWin, NamesTheProcessAndTheWindowsThatRuns) {
  const auto lines = run_header_lines(load_settings([](const char*) { return std::nullopt; }, Os::Win, "C:\\x"));
  ASSERT_GE(lines.size(), 2u);
  const std::string process = " starting as process " + std::to_string(GetCurrentProcessId());
  EXPECT_TRUE(lines[0].ends_with(process)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Platform: WIN build on Windows \d+\.\d+\.\d+ (x86_64|arm64|x86))")))
      << lines[1];
}

}  // namespace
}  // namespace corvana
