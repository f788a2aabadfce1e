// The private-file layer on POSIX hosts: what it makes is 0700 or 0600 and
// an older, more open one is closed again, no link at a name is followed,
// a replace is whole or not at all, a new file takes its name only when
// moved there, a lock has one holder in any process, and an append file
// grows at its end. The Windows twin is
// private_file_win_test.cpp.
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "support/child_process.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace corvana {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

// The permission bits of the entry itself (a link is not followed); 0 when
// there is none.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

// No umask while it lives: the modes that appear are the ones the layer
// asks for, not what the runner's umask leaves of them.
class NoUmask {
 public:
  NoUmask() : saved_(::umask(0)) {}
  ~NoUmask() { ::umask(saved_); }
  NoUmask(const NoUmask&) = delete;
  NoUmask& operator=(const NoUmask&) = delete;

 private:
  mode_t saved_;
};

// What is to be kept from the layer: a file and a folder of someone else
// that a planted link leads to.
struct Victims {
  explicit Victims(const test::TempDir& dir) : file(dir / "victim"), folder(dir / "victim-folder") {
    std::ofstream(file) << "theirs";
    ::chmod(file.c_str(), 0644);
    fs::create_directory(folder);
    std::ofstream(folder + "/kept") << "theirs";
    ::chmod(folder.c_str(), 0755);
  }
  // Unchanged: content, modes and what the folder holds.
  ::testing::AssertionResult untouched() const {
    if (read_file(file) != "theirs" || mode_of(file) != 0644) return ::testing::AssertionFailure() << file;
    if (mode_of(folder) != 0755 || names_in(folder) != std::vector<std::string>{"kept"})
      return ::testing::AssertionFailure() << folder;
    return ::testing::AssertionSuccess();
  }
  std::string file;
  std::string folder;
};

class PrivateFilePosix : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_ / name; }
  test::TempDir dir_{"corvana-private"};
};

// The reason of a call that failed, or no value; the helpers that answer
// with a bool and `why` answer so too.
using Use = std::function<std::optional<std::string>(const std::string&)>;

std::optional<std::string> owner_only(const std::string& path) {
  std::string why;
  if (make_owner_only_folder(path, why)) return std::nullopt;
  return why;
}

std::optional<std::string> usable(const std::string& path) {
  std::string why;
  if (make_usable_folder(path, why)) return std::nullopt;
  return why;
}

std::optional<std::string> append_to(const std::string& path) {
  std::string why;
  if (AppendFile file = AppendFile::open(path, why)) return std::nullopt;
  return why;
}

std::optional<std::string> lock(const std::string& path) {
  bool busy = false;
  if (LockFile held = LockFile::try_take(path, busy)) return std::nullopt;
  return busy ? "busy" : "unusable";
}

std::optional<std::string> read(const std::string& path) {
  std::string text;
  return read_private_file(path, 100, text);
}

std::optional<std::string> replace(const std::string& path) { return write_private_file(path, "new"); }

std::optional<std::string> new_file(const std::string& path) {
  bool exists = false;
  std::string why;
  NewFile file = NewFile::create(path, exists, why);
  if (file && file.write("new", why) && file.finish(why)) return std::nullopt;
  return why;
}

// A finished new file moved over `path`.
std::optional<std::string> move_over(const std::string& path) {
  if (auto failure = new_file(path + "-new")) return failure;
  return move_private_file(path + "-new", path);
}

TEST_F(PrivateFilePosix, WhatItMakesIsTheUsersAlone) {
  const NoUmask no_umask;
  struct Case {
    const char* name;
    Use make;
    unsigned mode;
  };
  const Case cases[] = {
      {"state/corvana", make_private_dir, 0700},
      {"state/corvana/result.json", replace, 0600},
      {"state/corvana/linker.log", append_to, 0600},
      {"state/corvana/outbox.lock", lock, 0600},
      {"state/corvana/setup.partial-1.exe", new_file, 0600},
      {"state/corvana/setup.exe", move_over, 0600},
      {"updates", owner_only, 0700},
      {"cache/Corvana", usable, 0700},  // the last level; missing parents as the system makes them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = c.make(at(c.name));
    ASSERT_EQ(failure, std::nullopt) << *failure;
    EXPECT_EQ(mode_of(at(c.name)), c.mode);
  }
  EXPECT_EQ(mode_of(at("state")), 0700u) << "every level it made";
  EXPECT_EQ(read_file(at("state/corvana/result.json")), "new");
  EXPECT_TRUE(fs::is_empty(at("cache/Corvana")));  // the write probe leaves nothing behind
}

// An older run or a copy left it open to others: it is closed again, and
// what it holds is kept.
TEST_F(PrivateFilePosix, WhatWasLeftOpenIsMadePrivateAgain) {
  const NoUmask no_umask;
  struct Case {
    const char* name;
    bool folder;
    unsigned left;  // the mode it was left with
    Use use;
    unsigned mode;
  };
  const Case cases[] = {
      {"private folder", true, 0755, make_private_dir, 0700},
      {"private folder open to the group", true, 0770, make_private_dir, 0700},
      {"owner-only folder", true, 0777, owner_only, 0700},
      {"owner-only folder the user cannot write", true, 0500, owner_only, 0700},
      {"append file", false, 0644, append_to, 0600},
      {"replaced file", false, 0666, replace, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at(c.name);
    if (c.folder) {
      fs::create_directory(path);
      std::ofstream(path + "/inside") << "kept";
    } else {
      std::ofstream(path) << "old";
    }
    ASSERT_EQ(::chmod(path.c_str(), c.left), 0);
    ASSERT_EQ(c.use(path), std::nullopt);
    EXPECT_EQ(mode_of(path), c.mode);
    if (c.folder) {
      EXPECT_EQ(read_file(path + "/inside"), "kept");
    }
  }
  EXPECT_EQ(read_file(at("append file")), "old");
  EXPECT_EQ(read_file(at("replaced file")), "new");
}

TEST_F(PrivateFilePosix, ThingsThatAreNotItsOwnAreRefused) {
  const std::string file = at("a-file");
  const std::string folder = at("a-folder");
  std::ofstream(file) << "x";
  fs::create_directory(folder);
  struct Case {
    const char* name;
    Use use;
    std::string path;
    std::string reason;  // the start of the failure
  };
  const Case cases[] = {
      {"private folder at a file", make_private_dir, file, file + " is not a folder"},
      {"private folder below a file", make_private_dir, file + "/below",
       "cannot create the folder " + file + "/below: "},
      {"owner-only folder at a file", owner_only, file, file + " is not a folder"},
      {"owner-only folder without its parent", owner_only, at("no/parent"), "cannot create " + at("no/parent") + ": "},
      {"usable folder at a file", usable, file, "not a folder"},
      {"replaced folder", replace, folder, folder + " is not a regular file; it is left as it is"},
      {"foreign folder", foreign_entry, folder, folder + " is not a regular file; it is left as it is"},
      {"read folder", read, folder, "cannot read " + folder + ": "},
      {"read nothing", read, at("absent"), "cannot open " + at("absent") + ": "},
      {"append to a folder", append_to, folder, "cannot open " + folder + ": "},
      {"append without the folder", append_to, at("no/such/linker.log"), "cannot open " + at("no/such/linker.log") + ": "},
      {"lock without the folder", lock, at("no/such/x.lock"), "unusable"},  // not busy
      {"new file without the folder", new_file, at("no/such/x.exe"), "cannot create " + at("no/such/x.exe") + ": "},
      {"new file at a file", new_file, file, "cannot create " + file + ": "},
      {"moved over a folder", move_over, folder, folder + " is not a regular file; it is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = c.use(c.path);
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->starts_with(c.reason)) << *failure;
  }
  EXPECT_EQ(read_file(file), "x");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(foreign_entry(file), std::nullopt);  // a file of this user may be replaced
  EXPECT_EQ(foreign_entry(at("absent")), std::nullopt);
}

TEST_F(PrivateFilePosix, AnotherUsersEntryIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  const std::string file = at("theirs");
  const std::string folder = at("their-folder");
  std::ofstream(file) << "theirs";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  for (const std::string& path : {file, folder}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    Use use;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"replaced file", replace, file, file + " belongs to another user; it is left as it is"},
      {"moved over a file", move_over, file, file + " belongs to another user; it is left as it is"},
      {"foreign file", foreign_entry, file, file + " belongs to another user; it is left as it is"},
      {"private folder", make_private_dir, folder, folder + " belongs to another user"},
      {"owner-only folder", owner_only, folder, folder + " belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.use(c.path), c.reason);
  }
  EXPECT_EQ(read_file(file), "theirs");
  EXPECT_EQ(mode_of(folder), 0755u);  // not made private: not ours to change
}

// A link at the name, to a file, to nothing or to a folder of someone else:
// every use of the name is refused, the link stays, and what it leads to is
// neither read, written, created, locked nor made private.
TEST_F(PrivateFilePosix, NoLinkAtANameIsFollowed) {
  const Victims victims(dir_);
  const std::string nothing = at("nothing");  // a dangling link's target
  struct Target {
    const char* name;
    std::string path;
  };
  const Target targets[] = {{"file", victims.file}, {"nothing", nothing}, {"folder", victims.folder}};
  struct Case {
    const char* name;
    Use use;
    std::function<std::string(const std::string&)> reason;  // for the link's path
  };
  const Case cases[] = {
      {"private folder", make_private_dir,
       [](const std::string& p) { return p + " is a symbolic link, not a folder of this program"; }},
      {"owner-only folder", owner_only, [](const std::string& p) { return p + " is not a folder"; }},
      {"replaced file", replace, [](const std::string& p) { return p + " is a symbolic link; it is left as it is"; }},
      {"foreign entry", foreign_entry,
       [](const std::string& p) { return p + " is a symbolic link; it is left as it is"; }},
      {"read file", read, [](const std::string& p) { return "cannot open " + p + ": "; }},
      {"lock file", lock, [](const std::string&) { return "unusable"; }},
      {"append file", append_to,
       [](const std::string& p) { return p + " is a symbolic link; it is not written through"; }},
      {"new file", new_file, [](const std::string& p) { return "cannot create " + p + ": "; }},
      {"moved over", move_over, [](const std::string& p) { return p + " is a symbolic link; it is left as it is"; }},
  };
  for (const Case& c : cases) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(c.name) + ", a link to " + t.name);
      const std::string link = at(std::string(c.name) + " to " + t.name);
      fs::create_symlink(t.path, link);
      const auto failure = c.use(link);
      ASSERT_TRUE(failure.has_value());
      EXPECT_TRUE(failure->starts_with(c.reason(link))) << *failure;
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_TRUE(victims.untouched());
      EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
    }
  }
}

// "<name>.partial" is created new: a file or a link found there is removed
// (never what the link leads to) and the write goes on; a folder there makes
// the write fail with the old file kept.
TEST_F(PrivateFilePosix, WhatIsFoundAtTheTemporaryName) {
  const NoUmask no_umask;
  const Victims victims(dir_);
  const std::string nothing = at("nothing");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool written;
  };
  const Case cases[] = {
      {"stale file", [](const std::string& p) { std::ofstream(p) << "stale"; }, true},
      {"link to a file", [&](const std::string& p) { fs::create_symlink(victims.file, p); }, true},
      {"link to nothing", [&](const std::string& p) { fs::create_symlink(nothing, p); }, true},
      {"link to a folder", [&](const std::string& p) { fs::create_symlink(victims.folder, p); }, true},
      {"folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = at(std::string(c.name) + ".json");
    const std::string partial = target + ".partial";
    ASSERT_EQ(write_private_file(target, "old"), std::nullopt);
    c.plant(partial);
    const auto failure = write_private_file(target, "new");
    if (c.written) {
      EXPECT_EQ(failure, std::nullopt) << *failure;
      EXPECT_EQ(read_file(target), "new");
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_TRUE(failure->starts_with("cannot create " + partial + ": ")) << *failure;
      EXPECT_EQ(read_file(target), "old");
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(partial)));
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(victims.untouched());
    EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
  }
}

// Whatever stops the write, the target holds the old file or the new one,
// never a part, and no temporary file is left.
TEST_F(PrivateFilePosix, AReplaceIsWholeOrNotAtAll) {
  const std::string big(300 * 1024, 'b');  // more than one buffer's worth
  struct Case {
    const char* name;
    FileContent content;
    std::optional<std::uint64_t> may_write;  // the process's file size limit
    std::optional<std::string> failure;      // after "cannot write <path>.partial: "; "" any reason
    std::string left;
  };
  const Case cases[] = {
      {"written", [](FileSink& sink) { sink.write("new"); return true; }, std::nullopt, std::nullopt, "new"},
      {"in pieces", [&](FileSink& sink) { sink.write(big); sink.write("!"); return true; }, std::nullopt,
       std::nullopt, big + "!"},
      {"producer gives up", [](FileSink& sink) { sink.write("half"); return false; }, std::nullopt, "", "old"},
      {"producer throws", [](FileSink& sink) -> bool { sink.write("half"); throw std::runtime_error("no memory"); },
       std::nullopt, "no memory", "old"},
      // As a full disk fails a write: after part of the file is out.
      {"the disk refuses", [&](FileSink& sink) { sink.write(big); return true; }, 100 * 1024,
       std::strerror(EFBIG), "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = at(std::string(c.name) + ".json");
    std::ofstream(target) << "old";
    std::optional<test::FileSizeLimit> limit;
    if (c.may_write) limit.emplace(*c.may_write);
    const auto failure = write_private_file(target, c.content);
    limit.reset();
    if (c.failure) {
      ASSERT_TRUE(failure.has_value());
      const std::string prefix = "cannot write " + target + ".partial: ";
      EXPECT_TRUE(failure->starts_with(prefix)) << *failure;
      if (!c.failure->empty()) {
        EXPECT_EQ(failure->substr(prefix.size()), *c.failure);
      }
    } else {
      EXPECT_EQ(failure, std::nullopt) << *failure;
    }
    EXPECT_EQ(read_file(target), c.left);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".partial")));
  }
}

// While the new content is produced the old file stands whole at its name:
// a reader at any moment finds one or the other.
TEST_F(PrivateFilePosix, TheOldFileStandsWholeUntilTheNewOneReplacesIt) {
  const NoUmask no_umask;
  const std::string target = at("result.json");
  ASSERT_EQ(write_private_file(target, "old"), std::nullopt);
  std::vector<std::string> seen;
  const auto failure = write_private_file(target, [&](FileSink& sink) {
    seen.push_back(read_file(target));
    sink.write("new");
    sink.flush();
    seen.push_back(read_file(target));
    seen.push_back(read_file(target + ".partial"));
    seen.push_back(std::to_string(mode_of(target + ".partial")));
    return true;
  });
  ASSERT_EQ(failure, std::nullopt) << *failure;
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "old", "new", std::to_string(0600)}));
  EXPECT_EQ(read_file(target), "new");
}

// A new file is written as a stream and takes its final name only when it
// is moved there, once written out; nothing lies at a name it is created at.
TEST_F(PrivateFilePosix, ANewFileTakesItsNameOnlyWhenMoved) {
  const std::string target = at("setup.exe");
  const std::string partial = at("setup.partial-1.exe");
  std::ofstream(target) << "old";
  bool exists = true;
  std::string why;
  NewFile file = NewFile::create(partial, exists, why);
  ASSERT_TRUE(file) << why;
  EXPECT_FALSE(exists);
  for (const char* piece : {"ab", "c"}) ASSERT_TRUE(file.write(piece, why)) << why;

  // Someone else's name, or our own, is never opened again.
  NewFile again = NewFile::create(partial, exists, why);
  EXPECT_FALSE(again);
  EXPECT_TRUE(exists);
  EXPECT_EQ(why, "cannot create " + partial + ": " + std::strerror(EEXIST));

  EXPECT_EQ(read_file(target), "old");
  ASSERT_TRUE(file.finish(why)) << why;
  EXPECT_FALSE(file);
  EXPECT_FALSE(file.write("late", why));
  EXPECT_FALSE(file.finish(why));
  EXPECT_EQ(read_file(partial), "abc");
  ASSERT_EQ(move_private_file(partial, target), std::nullopt);
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));

  const auto missing = move_private_file(partial, target);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->starts_with("cannot move " + partial + " to " + target + ": ")) << *missing;
  EXPECT_EQ(read_file(target), "abc");
}

TEST_F(PrivateFilePosix, ANewFileThatCannotGrowSaysSo) {
  const std::string path = at("setup.partial-1.exe");
  bool exists = false;
  std::string why;
  NewFile file = NewFile::create(path, exists, why);
  ASSERT_TRUE(file) << why;
  {
    const test::FileSizeLimit limit(1024);
    EXPECT_FALSE(file.write(std::string(4096, 'x'), why));
  }
  EXPECT_EQ(why, "cannot write " + path + ": " + std::strerror(EFBIG));
}

TEST_F(PrivateFilePosix, ReadsAtMostWhatIsAsked) {
  const std::string file = at("form.json");
  ASSERT_EQ(write_private_file(file, std::string(10000, 'f')), std::nullopt);
  for (const std::size_t max : {std::size_t{100000}, std::size_t{10000}, std::size_t{5000}, std::size_t{4097},
                                std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(max);
    std::string text = "stale";
    ASSERT_EQ(read_private_file(file, max, text), std::nullopt);
    EXPECT_EQ(text, std::string(std::min<std::size_t>(max, 10000), 'f'));
  }
}

TEST_F(PrivateFilePosix, ALockHasOneHolder) {
  const std::string path = at("outbox.lock");
  bool busy = false;
  LockFile first = LockFile::try_take(path, busy);
  ASSERT_TRUE(first);
  EXPECT_FALSE(busy);
  // Another open of the same file, as a second outbox in this process.
  LockFile second = LockFile::try_take(path, busy);
  EXPECT_FALSE(second);
  EXPECT_TRUE(busy);
  first = LockFile();  // released with its descriptor
  LockFile third = LockFile::try_take(path, busy);
  EXPECT_TRUE(third);
  EXPECT_FALSE(busy);
}

// Another linker's process: kept out while this one holds the lock, and the
// lock of a process that dies is free again. A process started meanwhile
// (an installer, a helper) inherits no hold on it.
TEST_F(PrivateFilePosix, ALockIsHeldAgainstAnotherProcessUntilItDies) {
  const std::string path = at("outbox.lock");
  const auto other = [&] {
    return test::ChildProcess({.argv = {CORVANA_LOCK_TAKER, path}, .pipe_stdin = true, .pipe_stdout = true});
  };
  std::string line;
  bool busy = false;
  {
    LockFile held = LockFile::try_take(path, busy);
    ASSERT_TRUE(held);
    test::ChildProcess kept_out = other();
    ASSERT_EQ(kept_out.read_line(line, 30s), test::ChildProcess::LineEnd::Line);
    EXPECT_EQ(line, "busy");
    held = LockFile();
    // Free while the child still runs: it holds no copy of the descriptor.
    EXPECT_TRUE(LockFile::try_take(path, busy));
    EXPECT_FALSE(busy);
  }
  test::ChildProcess holder = other();
  ASSERT_EQ(holder.read_line(line, 30s), test::ChildProcess::LineEnd::Line);
  ASSERT_EQ(line, "taken");
  EXPECT_FALSE(LockFile::try_take(path, busy));
  EXPECT_TRUE(busy);
  holder.stop(0ms);  // killed, not closed in good order
  const LockFile after = LockFile::try_take(path, busy);
  EXPECT_TRUE(after);
  EXPECT_FALSE(busy);
}

TEST_F(PrivateFilePosix, AnAppendFileGrowsAtItsEnd) {
  const std::string path = at("linker.log");
  std::string why;
  {
    AppendFile file = AppendFile::open(path, why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(file.size(), 0u);
    ASSERT_TRUE(file.append("first line\n", why)) << why;
    EXPECT_EQ(file.size(), 11u);
  }
  AppendFile again = AppendFile::open(path, why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(again.size(), 11u);  // its size when opened
  // Another writer in between: appends still land at the end.
  std::ofstream(path, std::ios::app | std::ios::binary) << "other\n";
  ASSERT_TRUE(again.append("second line\n", why)) << why;
  EXPECT_EQ(again.size(), 23u);  // what it was opened with plus what it appended
  again.close();
  EXPECT_EQ(read_file(path), "first line\nother\nsecond line\n");
  EXPECT_FALSE(again.append("x", why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace corvana
