/*
 * Tests the choice of a cache folder and the checks a folder must pass, at two levels. The table
 * test gives choose_cache_folder an environment and a probe made in memory, so the rules of all
 * three systems run on any host. The fixture tests call make_usable_folder and
 * make_owner_only_folder on real folders below root_, which is emptied before each test and
 * removed after it. They exist only on POSIX, and some of their cases depend on running as root.
 */
#include "platform/cache_folder.h"
#include "platform/private_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace corvana {
namespace {

namespace fs = std::filesystem;

// The lambda owns the map, so the lookup stays valid after env_of returns. A name missing from the
// map gives nullopt, which keeps "not set" apart from "set to an empty string".
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct ChoiceCase {
  const char* what;
  Os os;
  std::map<std::string, std::string> env;
  std::set<std::string> unusable;  // folders the probe refuses
  std::optional<std::string> chosen;
  std::optional<std::string> console;  // unset: no line
};

TEST(CacheFolder, FirstUsableCandidateWithALineWhenTheDefaultFails) {
  const std::map<std::string, std::string> mac_env{{"HOME", "/Users/ann"}, {"TMPDIR", "/var/folders/x/T/"}};
  const std::map<std::string, std::string> linux_env{{"HOME", "/home/ann"}};
  const std::map<std::string, std::string> win_env{{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"},
                                                   {"TEMP", "C:\\Users\\ann\\AppData\\Local\\Temp"}};
  // env is a copy, so a row can add or replace one variable without changing the base map that
  // other rows share.
  auto with = [](std::map<std::string, std::string> env, const char* name, const char* value) {
    env[name] = value;
    return env;
  };
  // The rows also fix how names are built: CORVANA_CACHE_DIR and LOCALAPPDATA are used as they
  // stand, XDG_CACHE_HOME=/x becomes /x/corvana, and TMPDIR's trailing slash is not doubled,
  // giving /var/folders/x/T/corvana. A line is expected only when the first candidate fails,
  // whether explicit or default. With nothing usable it names that first candidate alone:
  // /tmp/corvana is refused too, but not mentioned.
  const ChoiceCase cases[] = {
      {"mac default is per-user", Os::Mac, mac_env, {}, "/Users/ann/Library/Caches/Corvana", std::nullopt},
      {"mac home unwritable", Os::Mac, mac_env, {"/Users/ann/Library/Caches/Corvana"},
       "/var/folders/x/T/corvana",
       "Cache folder /Users/ann/Library/Caches/Corvana cannot be used (refused): using /var/folders/x/T/corvana"},
      {"mac explicit unwritable", Os::Mac, with(mac_env, "CORVANA_CACHE_DIR", "/Library/Caches"),
       {"/Library/Caches"}, "/Users/ann/Library/Caches/Corvana",
       "Cache folder /Library/Caches cannot be used (refused): using /Users/ann/Library/Caches/Corvana"},
      {"linux default", Os::Linux, linux_env, {}, "/home/ann/.cache/corvana", std::nullopt},
      {"linux xdg", Os::Linux, with(linux_env, "XDG_CACHE_HOME", "/x"), {}, "/x/corvana", std::nullopt},
      {"linux default unwritable", Os::Linux, linux_env, {"/home/ann/.cache/corvana"}, "/tmp/corvana",
       "Cache folder /home/ann/.cache/corvana cannot be used (refused): using /tmp/corvana"},
      {"linux explicit", Os::Linux, with(linux_env, "CORVANA_CACHE_DIR", "/data/c"), {}, "/data/c",
       std::nullopt},
      {"win default", Os::Win, win_env, {}, "C:\\Users\\ann\\AppData\\Local", std::nullopt},
      {"win without LOCALAPPDATA", Os::Win, {{"TEMP", "C:\\Temp"}}, {}, "C:\\Temp",
       "Cache folder %LOCALAPPDATA% (not set) cannot be used (not set): using C:\\Temp"},
      {"win explicit unwritable", Os::Win, with(win_env, "CORVANA_CACHE_DIR", "D:\\ro"), {"D:\\ro"},
       "C:\\Users\\ann\\AppData\\Local",
       "Cache folder D:\\ro cannot be used (refused): using C:\\Users\\ann\\AppData\\Local"},
      {"nothing usable", Os::Linux, linux_env, {"/home/ann/.cache/corvana", "/tmp/corvana"}, std::nullopt,
       "No cache folder can be used: /home/ann/.cache/corvana (refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> tried;
    // Refuses by exact text, so an entry in unusable must be spelled just as the candidate is
    // built. The reason set here is what the expected console lines show in brackets.
    const FolderProbe probe = [&](const std::string& dir, std::string& why) {
      tried.push_back(dir);
      if (!c.unusable.contains(dir)) return true;
      why = "refused";
      return false;
    };
    const CacheFolderChoice choice = choose_cache_folder(env_of(c.env), c.os, probe);
    EXPECT_EQ(choice.dir, c.chosen);
    EXPECT_EQ(choice.console, c.console);
    if (choice.dir) {
      EXPECT_EQ(tried.back(), *choice.dir);  // nothing tried after the choice
    }
  }
}

// Modes and owners of POSIX; the Windows twins (DACLs) are in
// private_file_win_test.cpp.
#ifndef _WIN32
class PrivateFolder : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart, and clearing first removes what an earlier process
  // with the same id left. A failed removal throws here and fails the test, while TearDown passes
  // an error_code so that cleanup cannot.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("cache-folder-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(PrivateFolder, CreatesMissingFoldersOnlyTheUserCanOpen) {
  const std::string dir = (root_ / "home" / "Library" / "Caches" / "Corvana").string();
  std::string why;
  ASSERT_TRUE(make_usable_folder(dir, why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir));  // the write probe leaves nothing behind
  ASSERT_TRUE(make_usable_folder(dir, why)) << why;  // an existing folder is fine
}

TEST_F(PrivateFolder, RefusesWhatCannotHoldFiles) {
  const fs::path file = root_ / "a-file";
  std::ofstream(file) << "x";
  std::string why;
  EXPECT_FALSE(make_usable_folder(file.string(), why));
  EXPECT_EQ(why, "not a folder");
  EXPECT_FALSE(make_usable_folder((file / "below").string(), why));
  EXPECT_FALSE(why.empty());

  if (::geteuid() == 0) {
    // Root writes anywhere; a folder others may write and that belongs to
    // someone else is refused all the same, since links could be planted there.
    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    // The umask narrows the mode given at creation but not an explicit chmod, so this makes sure
    // that others really have write permission.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    EXPECT_FALSE(make_usable_folder(shared.string(), why));
    EXPECT_EQ(why, "others may write it");
  } else {
    const fs::path locked = root_ / "locked";
    fs::create_directory(locked);
    // Mode 0500: the folder can be listed and entered, but nothing can be created in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(make_usable_folder(locked.string(), why));
    EXPECT_NE(why.find("cannot write in it"), std::string::npos) << why;
    fs::permissions(locked, fs::perms::owner_all);
  }
}

// The update folder and the outbox hold what only this user may touch.
TEST_F(PrivateFolder, AnOwnerOnlyFolderIsRealOursAndClosedToOthers) {
  std::string why;
  const fs::path fresh = root_ / "updates";
  ASSERT_TRUE(make_owner_only_folder(fresh.string(), why)) << why;
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path loose = root_ / "loose";
  fs::create_directory(loose);
  // Mode 0777 on a folder of our own is tightened, not refused; the refusal at the end of this
  // test is about the owner.
  fs::permissions(loose, fs::perms::all);
  ASSERT_TRUE(make_owner_only_folder(loose.string(), why)) << why;
  EXPECT_EQ(fs::status(loose).permissions() & fs::perms::all, fs::perms::owner_all);  // closed again

  // A link planted where the folder should be is never followed.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path planted = root_ / "planted";
  // The link leads to a real folder of the same user, so a check that followed it would find
  // nothing wrong. The refusal shows that the link itself was examined.
  fs::create_directory_symlink(elsewhere, planted);
  EXPECT_FALSE(make_owner_only_folder(planted.string(), why));
  EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;

  // Two levels are missing here. make_usable_folder builds a whole chain of folders, but this
  // function needs the parent to exist.
  EXPECT_FALSE(make_owner_only_folder((root_ / "no" / "parent").string(), why));
  EXPECT_NE(why.find("cannot create"), std::string::npos) << why;

  if (::geteuid() == 0) {
    const fs::path theirs = root_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(make_owner_only_folder(theirs.string(), why));
    EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace corvana
