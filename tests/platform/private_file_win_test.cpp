// The private-file layer on Windows: what it makes grants this user alone,
// no link at a name is followed, a replace is whole or not at all, a new
// file takes its name only when moved there, a lock has one holder, an
// append file grows at its end, and UTF-8 names reach the file system as
// written.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/private_file.h"
#include "platform/settings.h"
#include "support/read_file.h"

namespace corvana {
namespace {

namespace fs = std::filesystem;
using test::read_file;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

struct LocalFreer {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
using LocalBlock = std::unique_ptr<void, LocalFreer>;

struct HandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::vector<BYTE> user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw std::runtime_error("OpenProcessToken");
  const UniqueHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) throw std::runtime_error("TokenUser");
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// Wine keeps no DACL of its own for a file: it shows one derived from the
// Unix mode (the owner, SYSTEM, and everyone when others may read), never
// protected.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The entry's own security (a link is not followed).
struct Security {
  LocalBlock descriptor;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  bool is_protected = false;
};

Security security_of(const fs::path& path) {
  const UniqueHandle entry(CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (entry.get() == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + utf8(path));
  Security out;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &out.owner, nullptr, &out.dacl, nullptr, &sd) != ERROR_SUCCESS)
    throw std::runtime_error("cannot read the security of " + utf8(path));
  out.descriptor.reset(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = control & SE_DACL_PROTECTED;
  return out;
}

std::string sddl_of(const Security& security) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(security.descriptor.get(), SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                           &text, nullptr))
    return "(unreadable)";
  const LocalBlock owned(text);
  std::string out;
  for (const wchar_t* c = text; *c; ++c) out.push_back(static_cast<char>(*c));
  return out;
}

// Owned by this user, and only this user is allowed anything: a protected
// DACL of allow entries for the user alone. Under Wine, whose DACL mirrors
// the Unix mode, nobody but the user and SYSTEM.
::testing::AssertionResult grants_user_alone(const fs::path& path) {
  const std::vector<BYTE> me = user_sid();
  const Security security = security_of(path);
  const auto fail = [&](const char* why) {
    return ::testing::AssertionFailure() << utf8(path) << " " << why << ": " << sddl_of(security);
  };
  if (!security.owner || !EqualSid(security.owner, const_cast<BYTE*>(me.data()))) return fail("is not the user's");
  if (!security.dacl) return fail("has no DACL");
  const bool wine = under_wine();
  if (!wine && !security.is_protected) return fail("inherits entries");
  for (WORD i = 0; i < security.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(security.dacl, i, &ace)) return fail("has an unreadable ACE");
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, const_cast<BYTE*>(me.data()))) continue;
    if (wine && IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    return fail("allows someone else");
  }
  return ::testing::AssertionSuccess();
}

// A folder or file everyone may use, as an older run or a copy leaves it.
bool make_open(const fs::path& path, bool folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr))
    return false;
  const LocalBlock owned(sd);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  if (folder) return CreateDirectoryW(path.c_str(), &attributes);
  const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  return WriteFile(file.get(), "old\n", 4, &written, nullptr);
}

bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A junction at `at` to the folder `target`: a link any user may make, no
// privilege needed. False where the file system has no reparse points.
bool plant_junction(const fs::path& at, const fs::path& target) {
  if (!CreateDirectoryW(at.c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  // The mount point's reparse data: tag, data length, reserved; then the
  // offsets and lengths (bytes) of both names, and the names, each closed by
  // a NUL.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  const std::size_t data = 4 * sizeof(WORD) + names;
  std::vector<BYTE> buffer(8 + data, 0);
  const auto put_word = [&](std::size_t at_byte, std::size_t value) {
    const WORD w = static_cast<WORD>(value);
    std::memcpy(buffer.data() + at_byte, &w, sizeof w);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put_word(4, data);
  put_word(8, 0);
  put_word(10, substitute.size() * sizeof(wchar_t));
  put_word(12, (substitute.size() + 1) * sizeof(wchar_t));
  put_word(14, print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  const UniqueHandle folder(CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD returned = 0;
  const bool made = folder.get() != INVALID_HANDLE_VALUE &&
                    DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  if (!made || !is_reparse_point(at)) {
    RemoveDirectoryW(at.c_str());
    return false;
  }
  return true;
}

// A symbolic link to a file; it needs a privilege (or developer mode), so
// it may not be made here.
bool plant_file_link(const fs::path& at, const fs::path& target) {
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(at.c_str(), target.c_str(), unprivileged) &&
      !CreateSymbolicLinkW(at.c_str(), target.c_str(), 0))
    return false;
  return is_reparse_point(at);
}

class PrivateFileWin : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("corvana-private-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(PrivateFileWin, WhatItMakesGrantsTheUserAlone) {
  const fs::path dir = root_ / "state" / "corvana";
  ASSERT_EQ(make_private_dir(utf8(dir)), std::nullopt);
  EXPECT_TRUE(grants_user_alone(root_ / "state"));  // every level it made
  EXPECT_TRUE(grants_user_alone(dir));

  ASSERT_EQ(write_private_file(utf8(dir / "result.json"), "{}"), std::nullopt);
  EXPECT_TRUE(grants_user_alone(dir / "result.json"));

  std::string why;
  AppendFile log = AppendFile::open(utf8(dir / "linker.log"), why);
  ASSERT_TRUE(log) << why;
  EXPECT_TRUE(grants_user_alone(dir / "linker.log"));

  bool busy = true;
  LockFile lock = LockFile::try_take(utf8(dir / "outbox.lock"), busy);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(grants_user_alone(dir / "outbox.lock"));

  bool exists = true;
  NewFile download = NewFile::create(utf8(dir / "setup.partial-1.exe"), exists, why);
  ASSERT_TRUE(download) << why;
  ASSERT_TRUE(download.finish(why)) << why;
  EXPECT_TRUE(grants_user_alone(dir / "setup.partial-1.exe"));
  ASSERT_EQ(move_private_file(utf8(dir / "setup.partial-1.exe"), utf8(dir / "setup.exe")), std::nullopt);
  EXPECT_TRUE(grants_user_alone(dir / "setup.exe"));

  ASSERT_TRUE(make_owner_only_folder(utf8(root_ / "updates"), why)) << why;
  EXPECT_TRUE(grants_user_alone(root_ / "updates"));
  ASSERT_TRUE(make_usable_folder(utf8(root_ / "cache" / "Corvana"), why)) << why;
  EXPECT_TRUE(grants_user_alone(root_ / "cache" / "Corvana"));
  EXPECT_TRUE(fs::is_empty(root_ / "cache" / "Corvana"));  // the write probe leaves nothing behind
}

// An older run or a copy left it open to everyone: it is closed again.
TEST_F(PrivateFileWin, WhatWasLeftOpenIsMadePrivateAgain) {
  struct Case {
    const char* name;
    bool folder;
    std::function<bool(const fs::path&, std::string&)> use;
  };
  const Case cases[] = {
      {"private folder", true,
       [](const fs::path& p, std::string& why) {
         auto failure = make_private_dir(utf8(p));
         why = failure.value_or("");
         return !failure;
       }},
      {"owner-only folder", true, [](const fs::path& p, std::string& why) { return make_owner_only_folder(utf8(p), why); }},
      {"append file", false,
       [](const fs::path& p, std::string& why) { return static_cast<bool>(AppendFile::open(utf8(p), why)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / c.name;
    ASSERT_TRUE(make_open(path, c.folder));
    ASSERT_FALSE(grants_user_alone(path)) << "the fixture is not open";
    std::string why;
    ASSERT_TRUE(c.use(path, why)) << why;
    EXPECT_TRUE(grants_user_alone(path));
  }
}

TEST_F(PrivateFileWin, ThingsThatAreNotItsOwnAreRefused) {
  { std::ofstream(root_ / "a-file") << "x"; }
  fs::create_directory(root_ / "a-folder");
  std::string why;
  EXPECT_FALSE(make_owner_only_folder(utf8(root_ / "a-file"), why));
  EXPECT_EQ(why, utf8(root_ / "a-file") + " is not a folder");
  EXPECT_EQ(make_private_dir(utf8(root_ / "a-file")), utf8(root_ / "a-file") + " is not a folder");
  EXPECT_FALSE(make_owner_only_folder(utf8(root_ / "no" / "parent"), why));
  EXPECT_EQ(why.rfind("cannot create " + utf8(root_ / "no" / "parent") + ": ", 0), 0u) << why;
  EXPECT_FALSE(make_usable_folder(utf8(root_ / "a-file"), why));
  EXPECT_EQ(why, "not a folder");

  EXPECT_EQ(foreign_entry(utf8(root_ / "absent")), std::nullopt);
  EXPECT_EQ(foreign_entry(utf8(root_ / "a-file")), std::nullopt);
  EXPECT_EQ(foreign_entry(utf8(root_ / "a-folder")),
            utf8(root_ / "a-folder") + " is not a regular file; it is left as it is");
  EXPECT_EQ(write_private_file(utf8(root_ / "a-folder"), "x"),
            utf8(root_ / "a-folder") + " is not a regular file; it is left as it is");

  // Another owner: an elevated process may hand a file to the
  // Administrators group; elsewhere the owner cannot be changed.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  const fs::path theirs = root_ / "theirs";
  { std::ofstream(theirs) << "x"; }
  std::wstring wide = theirs.wstring();
  if (SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr,
                            nullptr) != ERROR_SUCCESS ||
      !EqualSid(security_of(theirs).owner, admins))
    GTEST_SKIP() << "this process cannot give a file another owner";
  EXPECT_EQ(foreign_entry(utf8(theirs)), utf8(theirs) + " belongs to another user; it is left as it is");
  EXPECT_EQ(read_file(theirs), "x");
}

// No link at a name is followed: not the folder's, not the temporary
// file's, not the lock's, not the log's.
TEST_F(PrivateFileWin, NoLinkIsFollowed) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  { std::ofstream(elsewhere / "kept") << "theirs"; }
  const fs::path link = root_ / "link";
  if (!plant_junction(link, elsewhere)) GTEST_SKIP() << "this file system makes no junctions";
  const std::string name = utf8(link);

  EXPECT_EQ(make_private_dir(name), name + " is a link, not a folder of this program");
  std::string why;
  EXPECT_FALSE(make_owner_only_folder(name, why));
  EXPECT_EQ(why, name + " is a link, not a folder of this program");
  EXPECT_EQ(foreign_entry(name), name + " is a link; it is left as it is");
  EXPECT_EQ(write_private_file(name, "x"), name + " is a link; it is left as it is");
  std::string text;
  EXPECT_TRUE(read_private_file(name, 100, text).has_value());
  bool busy = true;
  EXPECT_FALSE(LockFile::try_take(name, busy));
  EXPECT_FALSE(busy);
  EXPECT_FALSE(AppendFile::open(name, why));
  EXPECT_FALSE(why.empty());
  bool exists = false;
  EXPECT_FALSE(NewFile::create(name, exists, why));
  EXPECT_TRUE(exists);
  {
    NewFile fresh = NewFile::create(utf8(root_ / "fresh"), exists, why);
    ASSERT_TRUE(fresh) << why;
    ASSERT_TRUE(fresh.finish(why)) << why;
  }
  EXPECT_EQ(move_private_file(utf8(root_ / "fresh"), name), name + " is a link; it is left as it is");

  EXPECT_TRUE(is_reparse_point(link));
  EXPECT_EQ(read_file(elsewhere / "kept"), "theirs");
  EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "kept");
}

// "<name>.partial" is created new; what is found there is removed if it is a
// file or a link (never what the link leads to), and a folder makes the
// write fail with the old file kept.
TEST_F(PrivateFileWin, WhatIsFoundAtTheTemporaryName) {
  enum class Planted { File, Folder, Junction, FileLink };
  struct Case {
    const char* name;
    Planted planted;
    bool written;
  };
  const Case cases[] = {
      {"stale file", Planted::File, true},
      {"folder", Planted::Folder, false},
      {"junction", Planted::Junction, true},
      {"file link", Planted::FileLink, true},
  };
  std::vector<std::string> not_made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir / "victim");
    { std::ofstream(dir / "victim" / "data") << "victim"; }
    const fs::path target = dir / "result.json";
    ASSERT_EQ(write_private_file(utf8(target), "old"), std::nullopt);
    const fs::path partial = dir / "result.json.partial";
    bool planted = true;
    switch (c.planted) {
      case Planted::File: std::ofstream(partial) << "stale"; break;
      case Planted::Folder: fs::create_directory(partial); break;
      case Planted::Junction: planted = plant_junction(partial, dir / "victim"); break;
      case Planted::FileLink: planted = plant_file_link(partial, dir / "victim" / "data"); break;
    }
    if (!planted) {
      not_made.push_back(c.name);
      continue;
    }
    const auto failure = write_private_file(utf8(target), "new");
    if (c.written) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(read_file(target), "new");
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->rfind("cannot create " + utf8(partial) + ": ", 0), 0u) << *failure;
      EXPECT_EQ(read_file(target), "old");
      EXPECT_TRUE(fs::is_directory(partial));
    }
    EXPECT_EQ(read_file(dir / "victim" / "data"), "victim");
  }
  if (!not_made.empty()) GTEST_SKIP() << "links this process cannot make: " << not_made.size();
}

TEST_F(PrivateFileWin, AReplaceIsWholeOrNotAtAll) {
  struct Case {
    const char* name;
    FileContent content;
    std::optional<std::string> failure;  // after "cannot write <path>.partial: "
    const char* left;
  };
  const std::string big(300 * 1024, 'b');  // more than one buffer's worth
  const Case cases[] = {
      {"written", [](FileSink& sink) { sink.write("new"); return true; }, std::nullopt, "new"},
      {"in pieces", [&](FileSink& sink) { sink.write(big); sink.write("!"); return true; }, std::nullopt, nullptr},
      {"producer gives up", [](FileSink& sink) { sink.write("half"); return false; }, "", "old"},
      {"producer throws", [](FileSink& sink) -> bool { sink.write("half"); throw std::runtime_error("no memory"); },
       "no memory", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root_ / (std::string(c.name) + ".json");
    { std::ofstream(target) << "old"; }
    const auto failure = write_private_file(utf8(target), c.content);
    if (c.failure) {
      ASSERT_TRUE(failure.has_value());
      const std::string prefix = "cannot write " + utf8(target) + ".partial: ";
      EXPECT_EQ(failure->rfind(prefix, 0), 0u) << *failure;
      if (!c.failure->empty()) {
        EXPECT_EQ(failure->substr(prefix.size()), *c.failure);
      }
    } else {
      EXPECT_EQ(failure, std::nullopt);
    }
    EXPECT_EQ(read_file(target), c.left ? std::string(c.left) : big + "!");
    EXPECT_FALSE(fs::exists(root_ / (std::string(c.name) + ".json.partial")));
  }
}

TEST_F(PrivateFileWin, ReadsAtMostWhatIsAsked) {
  const fs::path file = root_ / "form.json";
  ASSERT_EQ(write_private_file(utf8(file), std::string(10000, 'f')), std::nullopt);
  std::string text;
  ASSERT_EQ(read_private_file(utf8(file), 100000, text), std::nullopt);
  EXPECT_EQ(text.size(), 10000u);
  ASSERT_EQ(read_private_file(utf8(file), 5000, text), std::nullopt);
  EXPECT_EQ(text, std::string(5000, 'f'));
  const auto missing = read_private_file(utf8(root_ / "absent"), 10, text);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->rfind("cannot open " + utf8(root_ / "absent") + ": ", 0), 0u) << *missing;
}

TEST_F(PrivateFileWin, ALockHasOneHolder) {
  const std::string path = utf8(root_ / "outbox.lock");
  bool busy = false;
  LockFile first = LockFile::try_take(path, busy);
  ASSERT_TRUE(first);
  EXPECT_FALSE(busy);
  LockFile second = LockFile::try_take(path, busy);
  EXPECT_FALSE(second);
  EXPECT_TRUE(busy);
  first = LockFile();  // released with its handle
  LockFile third = LockFile::try_take(path, busy);
  EXPECT_TRUE(third);
  EXPECT_FALSE(busy);

  LockFile nowhere = LockFile::try_take(utf8(root_ / "no" / "such" / "x.lock"), busy);
  EXPECT_FALSE(nowhere);
  EXPECT_FALSE(busy);  // not busy: unusable
}

TEST_F(PrivateFileWin, AnAppendFileGrowsAtItsEnd) {
  const fs::path path = root_ / "linker.log";
  std::string why;
  {
    AppendFile file = AppendFile::open(utf8(path), why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(file.size(), 0u);
    ASSERT_TRUE(file.append("first line\n", why)) << why;
    EXPECT_EQ(file.size(), 11u);
  }
  AppendFile again = AppendFile::open(utf8(path), why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(again.size(), 11u);  // its size when opened
  // Another writer in between: appends still land at the end.
  { std::ofstream(path, std::ios::app | std::ios::binary) << "other\n"; }
  ASSERT_TRUE(again.append("second line\n", why)) << why;
  EXPECT_EQ(again.size(), 23u);  // what it was opened with plus what it appended
  again.close();
  EXPECT_EQ(read_file(path), "first line\nother\nsecond line\n");
  EXPECT_FALSE(again.append("x", why));
  EXPECT_FALSE(why.empty());

  EXPECT_FALSE(AppendFile::open(utf8(root_ / "no" / "such" / "linker.log"), why));
  EXPECT_EQ(why.rfind("cannot open " + utf8(root_ / "no" / "such" / "linker.log") + ": ", 0), 0u) << why;
}

// A new file is written as a stream and takes its final name only when it
// is moved there, once written out; nothing lies at a name it is created at.
TEST_F(PrivateFileWin, ANewFileTakesItsNameOnlyWhenMoved) {
  const fs::path target = root_ / "setup.exe";
  const fs::path partial = root_ / "setup.partial-1.exe";
  { std::ofstream(target) << "old"; }
  bool exists = true;
  std::string why;
  NewFile file = NewFile::create(utf8(partial), exists, why);
  ASSERT_TRUE(file) << why;
  EXPECT_FALSE(exists);
  for (const char* piece : {"ab", "c"}) ASSERT_TRUE(file.write(piece, why)) << why;

  NewFile again = NewFile::create(utf8(partial), exists, why);
  EXPECT_FALSE(again);
  EXPECT_TRUE(exists);
  EXPECT_EQ(why.rfind("cannot create " + utf8(partial) + ": ", 0), 0u) << why;

  EXPECT_EQ(read_file(target), "old");
  ASSERT_TRUE(file.finish(why)) << why;
  EXPECT_FALSE(file);
  EXPECT_FALSE(file.write("late", why));
  EXPECT_FALSE(file.finish(why));
  EXPECT_EQ(read_file(partial), "abc");
  ASSERT_EQ(move_private_file(utf8(partial), utf8(target)), std::nullopt);
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_FALSE(fs::exists(partial));

  const auto missing = move_private_file(utf8(partial), utf8(target));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->rfind("cannot move " + utf8(partial) + " to " + utf8(target) + ": ", 0), 0u) << *missing;
  EXPECT_EQ(read_file(target), "abc");

  fs::create_directory(root_ / "a-folder");
  ASSERT_TRUE(NewFile::create(utf8(partial), exists, why).finish(why)) << why;
  EXPECT_EQ(move_private_file(utf8(partial), utf8(root_ / "a-folder")),
            utf8(root_ / "a-folder") + " is not a regular file; it is left as it is");
}

// UTF-8 in, the same name on disk: not read in the ANSI code page.
TEST_F(PrivateFileWin, NamesAreUtf8) {
  const std::string folder = utf8(root_) + "\\Пользователь-ü";
  const std::string file = folder + "\\données-€.json";
  ASSERT_EQ(make_private_dir(folder), std::nullopt);
  ASSERT_EQ(write_private_file(file, "x"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(root_ / L"\u041f\u043e\u043b\u044c\u0437\u043e\u0432\u0430\u0442\u0435\u043b\u044c-\u00fc" /
                                  L"donn\u00e9es-\u20ac.json"));
  std::string text;
  ASSERT_EQ(read_private_file(file, 10, text), std::nullopt);
  EXPECT_EQ(text, "x");
  EXPECT_TRUE(regular_file_exists(file));  // how settings look for the quality library

  // Bytes that are not UTF-8 would name another file: refused, named.
  const std::string broken = utf8(root_) + "\\bad-\xff.json";
  const auto failure = write_private_file(broken, "x");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find(broken), std::string::npos) << *failure;
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // the folder alone
}

}  // namespace
}  // namespace corvana
