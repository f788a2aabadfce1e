// The support log on Windows: rotation renames over the files an earlier
// rotation left, the UTC offset is read from the local time (tm has none
// there), and a folder named in UTF-8 is the folder written.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/support_log.h"
#include "support/read_file.h"

namespace corvana {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// In C++20 `u8string()` yields `char8_t` units, so they are copied one by one into a plain string.
// On Windows `path.string()` would convert to the narrow code page instead.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test a folder of its own: the process id separates test runs going on at once, the
// counter separates tests within one process.
class SupportLogWin : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("corvana-log-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The overload with an error code does not throw when a file cannot be removed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(SupportLogWin, RotatesOverTheFilesOfEarlierRotations) {
  // A stamped line with a two-digit number takes 29 + 1 + 28 + 1 = 59 bytes, so at most six fit in
  // 400, and 60 lines force many rotations.
  constexpr std::uint64_t kLimit = 400;
  const fs::path base = root_ / "linker.log";
  // Left by an earlier run: every rename of the rotation lands where a file is.
  for (const char* old : {".1", ".2", ".3"}) std::ofstream(root_ / ("linker.log" + std::string(old))) << "old\n";
  {
    SupportLog log({.dir = utf8(root_), .rotate_bytes = kLimit});
    for (int i = 0; i < 60; ++i)
      log.take(std::chrono::system_clock::now(), "line " + std::to_string(i) + " of the rotation test");
    log.flush();
  }
  ASSERT_FALSE(fs::exists(root_ / "linker.log.4"));
  std::vector<std::string> kept;
  // Oldest file first, so that the kept lines join up in the order they were written.
  for (const fs::path& file : {fs::path(base.string() + ".3"), fs::path(base.string() + ".2"),
                               fs::path(base.string() + ".1"), base}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_LE(fs::file_size(file), kLimit) << file;
    // Cuts the stamp, which holds no space. A leftover "old" has no space either: `npos + 1` wraps
    // to 0, the line stays whole and fails the comparison below.
    for (const auto& line : lines_of(read_file(file))) kept.push_back(line.substr(line.find(' ') + 1));
  }
  ASSERT_GE(kept.size(), 8u);
  const int first = 60 - static_cast<int>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], "line " + std::to_string(first + static_cast<int>(i)) + " of the rotation test");
}

TEST_F(SupportLogWin, LocalTimeWithItsOffset) {
  using namespace std::chrono;
  struct Case {
    const char* tz;  // the C runtime's form: the hours to add to reach UTC
    sys_days day;
    milliseconds time;
    const char* stamp;
  };
  const Case cases[] = {
      {"XYZ-3", 2026y / December / 16, 5h + 35min + 7s + 123ms, "2026-12-16T08:35:07.123+03:00"},
      {"XYZ-3", 2026y / December / 31, 22h + 30min, "2027-01-01T01:30:00.000+03:00"},  // a day ahead
      {"XYZ+5:30", 2027y / January / 1, 2h, "2026-12-31T20:30:00.000-05:30"},           // a day behind
      {"UTC0", 2026y / June / 1, 12h, "2026-06-01T12:00:00.000+00:00"},
  };
  const char* saved = std::getenv("TZ");
  // Copied before the loop, since changing the environment can invalidate the pointer from
  // `getenv`.
  const std::string restore = saved ? saved : "";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    ASSERT_EQ(_putenv_s("TZ", c.tz), 0);
    // Makes the C runtime take up the new TZ for its local time conversions.
    _tzset();
    // A fresh folder per case, so the file holds exactly one line. The log has to create the
    // folder itself.
    const fs::path dir = root_ / ("case-" + std::to_string(n++));
    {
      SupportLog log({.dir = utf8(dir)});
      log.take(system_clock::time_point(c.day) + c.time, "stamped");
      log.flush();
    }
    EXPECT_EQ(read_file(dir / "linker.log"), std::string(c.stamp) + " stamped\n");
  }
  _putenv_s("TZ", restore.c_str());
  _tzset();
}

TEST_F(SupportLogWin, AFolderNamedInUtf8) {
  const std::string dir = utf8(root_) + "\\Журнал-ü€";
  {
    SupportLog log({.dir = dir});
    EXPECT_EQ(log.path(), dir + "\\linker.log");
    log.take(std::chrono::system_clock::now(), "written");
    log.flush();
  }
  // Spells the same name in UTF-16 escapes, independent of `utf8()`. Had the log read its folder
  // as code page text, the file would be elsewhere.
  const fs::path wide = root_ / L"\u0416\u0443\u0440\u043d\u0430\u043b-\u00fc\u20ac" / L"linker.log";
  ASSERT_TRUE(fs::is_regular_file(wide));
  EXPECT_NE(read_file(wide).find(" written\n"), std::string::npos);
}

}  // namespace
}  // namespace corvana
