/*
 * Checks that the program's folder, and the library path derived from it, is absolute or not given
 * at all. The table test passes made-up reports to executable_dir_of for each system. The second
 * test asks the running process through executable_dir, compares the answer with settings(), then
 * calls load_settings without a folder to see what remains.
 */
#include "platform/executable_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/settings.h"

namespace corvana {
namespace {

struct DirCase {
  Os os;
  std::optional<std::string> reported;
  std::optional<std::string> dir;  // unset: an error
};

TEST(ExecutableDir, TheFolderOfAnAbsolutePathOrAnError) {
  // A file directly under a root keeps the separator: C:\corvana.exe gives C:\, because C: alone
  // would mean the current folder of that drive. Windows accepts forward slashes and keeps them. A
  // path ending in a slash names no file, so it is an error, and on Linux a drive letter does not
  // make a path absolute.
  const DirCase cases[] = {
      {Os::Linux, "/opt/corvana/bin/corvana-linker", "/opt/corvana/bin"},
      {Os::Mac, "/Applications/Corvana.app/Contents/MacOS/Corvana",
       "/Applications/Corvana.app/Contents/MacOS"},
      {Os::Mac, "/corvana", "/"},
      {Os::Win, "C:\\Program Files\\Corvana\\corvana.exe", "C:\\Program Files\\Corvana"},
      {Os::Win, "C:\\corvana.exe", "C:\\"},
      {Os::Win, "\\\\server\\share\\corvana.exe", "\\\\server\\share"},
      {Os::Win, "D:/apps/corvana.exe", "D:/apps"},
      // What the old code fell back to, or a working-folder relative answer:
      // each is an error, never ".".
      {Os::Mac, std::nullopt, std::nullopt},
      {Os::Mac, "", std::nullopt},
      {Os::Mac, "corvana", std::nullopt},
      {Os::Linux, "./bin/corvana", std::nullopt},
      {Os::Linux, "/opt/corvana/", std::nullopt},
      {Os::Win, "corvana.exe", std::nullopt},
      {Os::Win, "C:corvana.exe", std::nullopt},  // relative to drive C's folder
      {Os::Win, "\\corvana.exe", std::nullopt},  // relative to the current drive
      {Os::Linux, "C:\\corvana.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.os)) + " " + c.reported.value_or("<unset>"));
    const PathAnswer answer = executable_dir_of(c.os, {c.reported, "no such call"});
    EXPECT_EQ(answer.path, c.dir);
    if (!c.dir) {
      EXPECT_FALSE(answer.error.empty());
    }
  }
}

TEST(ExecutableDir, TheQualityLibraryPathHandedToTheLoaderIsAbsolute) {
  const PathAnswer dir = executable_dir(build_os());
  ASSERT_TRUE(dir.path) << dir.error;
  EXPECT_TRUE(is_absolute_path(build_os(), *dir.path)) << *dir.path;
  // The paths expected below are the defaults, so they are checked only when the variable is not
  // set.
  if (std::getenv("CORVANA_NGB_LIBRARY") == nullptr) {
    const std::string& library = settings().ngb_library;
    EXPECT_TRUE(is_absolute_path(build_os(), library)) << library;
    EXPECT_TRUE(library == join_path(build_os(), *dir.path, ngb_file_name(build_os())) ||
                library == kSystemNgbLibrary)
        << library;
  }
  // Without the program's folder there is no path beside it: empty, or on
  // LINUX the packaged library when it is there.
  const EnvLookup no_env = [](const char*) { return std::optional<std::string>(); };
  // Saying yes to every file proves that the empty results for Mac and Windows do not come from a
  // failed file check. On Linux the two answers decide between the packaged library and an empty
  // path.
  const FileExists everything = [](const std::string&) { return true; };
  const FileExists nothing = [](const std::string&) { return false; };
  EXPECT_EQ(load_settings(no_env, Os::Mac, std::nullopt, everything).ngb_library, "");
  EXPECT_EQ(load_settings(no_env, Os::Win, std::nullopt, everything).ngb_library, "");
  EXPECT_EQ(load_settings(no_env, Os::Linux, std::nullopt, everything).ngb_library, kSystemNgbLibrary);
  EXPECT_EQ(load_settings(no_env, Os::Linux, std::nullopt, nothing).ngb_library, "");
}

}  // namespace
}  // namespace corvana
