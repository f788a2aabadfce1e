// CORVANA_PASSWORD is read once at start-up and leaves no trace: not in the
// environment, not in the initial environment block, not in any child.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace corvana {
namespace {

// Splits at the first '=' only, so "taken=a=b c" gives the key "taken" and the value "a=b c".
// Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> findings(const std::string& output) {
  std::map<std::string, std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(PasswordEnvironment, TakenOnceAndWipedForEveryChild) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string taken;
  };
  // An empty password counts as taken and differs from "(none)". Of two entries the first wins,
  // yet neither may leave the name behind.
  const Case cases[] = {
      {"set", {"CORVANA_PASSWORD=Pw-env-7f3a"}, "Pw-env-7f3a"},
      {"value with = and blanks", {"CORVANA_PASSWORD=a=b c"}, "a=b c"},
      {"set twice", {"CORVANA_PASSWORD=first-pw", "CORVANA_PASSWORD=second-pw"}, "first-pw"},
      {"empty", {"CORVANA_PASSWORD="}, ""},
      {"unset", {}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process is needed because the initial environment block is laid down at program start;
    // a later setenv would not put the variable there, nor could it create the same name twice.
    test::ChildProcess probe({.argv = {CORVANA_PASSWORD_PROBE}, .env = c.env, .pipe_stdout = true});
    ASSERT_TRUE(probe.wait_exit(std::chrono::seconds(30)));
    ASSERT_EQ(probe.exit_code(), 0);
    auto f = findings(probe.output());
    EXPECT_EQ(f["taken"], c.taken);
    EXPECT_EQ(f["getenv"], "unset");
    EXPECT_EQ(f["taken_again"], "no");
    EXPECT_EQ(f["block_has_name"], "0") << "the name stays in /proc/<pid>/environ";
    EXPECT_EQ(f["block_has_value"], "0") << "the value stays in /proc/<pid>/environ";
    EXPECT_EQ(f["child_clean"], "1") << "a spawned child sees CORVANA_PASSWORD";
  }
}

}  // namespace
}  // namespace corvana
