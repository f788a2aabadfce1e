// The support log: timestamped lines in a private folder and file, rotation
// with three old files, no secret, and a folder or disk that fails without
// stopping anyone.
#include "platform/support_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/secret_scrubber.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "file_size_limit.h"

namespace corvana {
namespace {

namespace fs = std::filesystem;
using test::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard output into a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(stdout);
    return read_file(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// The log tapping the console while it lives, as the executable runs it.
class TappedLog {
 public:
  explicit TappedLog(SupportLogOptions options) : log(std::move(options)) { set_console_tap(&log); }
  ~TappedLog() { set_console_tap(nullptr); }
  SupportLog log;
};

class SupportLogTest : public ::testing::Test {
 protected:
  void TearDown() override { forget_secrets_for_tests(); }
  test::TempDir dir_{"corvana-log"};
  StdoutToFile console_{dir_ / "console.txt"};
};

TEST_F(SupportLogTest, TimestampedLinesInAPrivateFile) {
  const std::string folder = dir_ / "state/corvana";
  {
    TappedLog tapped({.dir = folder});
    tapped.log.header("Corvana linker 1.1.0 starting");
    console_line("Login window shown");
    console_line("Userid 42");
    tapped.log.flush();
  }
  const auto lines = lines_of(read_file(folder + "/linker.log"));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (.*))");
  const char* texts[] = {"Corvana linker 1.1.0 starting", "Login window shown", "Userid 42"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
    EXPECT_EQ(m[1], texts[i]);
  }
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder + "/linker.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The header goes to the log alone.
  EXPECT_EQ(console_.text(), "Login window shown\nUserid 42\n");
}

TEST_F(SupportLogTest, RotatesKeepingThreeOldFiles) {
  const std::string folder = dir_.path();
  constexpr std::uint64_t kLimit = 400;
  {
    TappedLog tapped({.dir = folder, .rotate_bytes = kLimit});
    for (int i = 0; i < 60; ++i) console_line("line " + std::to_string(i) + " of the rotation test");
    tapped.log.flush();
  }
  const std::string base = folder + "/linker.log";
  ASSERT_FALSE(fs::exists(base + ".4"));
  // Oldest first: .3, .2, .1, then the current file; together the newest lines, in order.
  std::vector<std::string> kept;
  for (const std::string& file : {base + ".3", base + ".2", base + ".1", base}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_LE(fs::file_size(file), kLimit) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& line : lines_of(read_file(file))) kept.push_back(line.substr(line.find(' ') + 1));
  }
  ASSERT_GE(kept.size(), 8u);
  const int first = 60 - static_cast<int>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], "line " + std::to_string(first + static_cast<int>(i)) + " of the rotation test");
}

TEST_F(SupportLogTest, NoSecretReachesTheLog) {
  const std::string password = "Pw-9 \"x\"&y";
  const std::string token = "login-tok-5e1";
  const std::string capture_token = "capture-tok-77";
  for (const auto& secret : {password, token, capture_token}) remember_secret(secret);
  const std::string payloads[] = {
      "Error: login answer {\"auth_token\":\"" + token + "\",\"status\":2}",
      "JSON Parsing Error: body user_name=ann&password=Pw-9+%22x%22%26y",
      "Received Start Nadi Capture Event:{\"data\":\"{\\\"auth_token\\\":\\\"" + capture_token +
          "\\\"}\"}",
      "start_capture ignored: " + capture_token,
      "Network Error: https://ann:" + password + "@backend.invalid/x",
      "Network Error: https://ann:other-pw@backend.invalid/x",
      password,
  };
  {
    TappedLog tapped({.dir = dir_.path()});
    for (const auto& payload : payloads) console_line(payload);
    tapped.log.flush();
  }
  const std::string log = read_file(dir_ / "linker.log");
  ASSERT_EQ(lines_of(log).size(), std::size(payloads));
  for (const std::string& where : {log, console_.text()}) {
    for (const std::string& secret : {password, token, capture_token, std::string("other-pw"),
                                      std::string("Pw-9+%22x%22%26y")})
      EXPECT_EQ(where.find(secret), std::string::npos) << secret << " in\n" << where;
  }
}

TEST_F(SupportLogTest, AFailingFolderOrDiskStopsOnlyTheLog) {
  struct Case {
    const char* name;
    std::string dir;
    std::string console_text;
  };
  // A folder under a plain file cannot be made (even by root); a link at
  // the log's name is not written through; a log file already at the size
  // the process may write fails its first write as a full disk does.
  constexpr std::uint64_t kMayWrite = 16 * 1024 * 1024;
  { std::ofstream(dir_ / "plain") << "x"; }
  fs::create_directory(dir_ / "linked");
  { std::ofstream(dir_ / "elsewhere") << "kept\n"; }
  fs::create_symlink(dir_ / "elsewhere", dir_ / "linked/linker.log");
  fs::create_directory(dir_ / "full");
  { std::ofstream(dir_ / "full/linker.log"); }
  fs::resize_file(dir_ / "full/linker.log", kMayWrite);  // sparse: no disk used
  const Case cases[] = {
      {"unmakeable folder", dir_ / "plain/logs", "Support log stopped: cannot make the folder "},
      {"link at the log's name", dir_ / "linked",
       "Support log stopped: " + (dir_ / "linked/linker.log") + " is a symbolic link"},
      {"full disk", dir_ / "full", "Support log stopped: cannot write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = console_.text();
    {
      // The console file stays far below the limit; the log may not grow.
      const test::FileSizeLimit limit(kMayWrite);
      // Never rotated away from the full file.
      TappedLog tapped({.dir = c.dir, .rotate_bytes = 4 * kMayWrite});
      for (int i = 0; i < 200; ++i) console_line("busy line " + std::to_string(i));
      tapped.log.flush();
      console_line("still printing");
    }
    const std::string printed = console_.text().substr(before.size());
    std::size_t failures = 0;
    for (const auto& line : lines_of(printed)) failures += line.starts_with(c.console_text);
    EXPECT_EQ(failures, 1u) << printed;
    for (const char* line : {"busy line 0\n", "busy line 199\n", "still printing\n"})
      EXPECT_NE(printed.find(line), std::string::npos) << "every line still reaches the console";
  }
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "kept\n");
  EXPECT_EQ(fs::file_size(dir_ / "full/linker.log"), kMayWrite);
}

}  // namespace
}  // namespace corvana
