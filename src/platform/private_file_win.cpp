// The private-file layer on Windows: a protected DACL that grants this user
// alone (built from the process token's user SID), CREATE_NEW and
// FILE_FLAG_OPEN_REPARSE_POINT so that no link at a name is ever followed,
// FlushFileBuffers and MoveFileExW(MOVEFILE_WRITE_THROUGH) for the atomic
// replace, LockFileEx for lock files. Names arrive as UTF-8 and are turned
// into UTF-16 here; the ANSI code page never sees them.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/private_file.h"
#include "platform/wide_text.h"

namespace corvana {

struct FileSink::Target {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

struct LockFile::Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Handle() {
    // Closing the handle releases the lock; so does the end of the process.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

struct AppendFile::Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

struct NewFile::Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

// Closes a file handle on every way out.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (*this) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle) {
    if (*this) CloseHandle(handle_);
    handle_ = handle;
  }
  // Closes now; a failing close is the caller's to see.
  bool close() { return CloseHandle(release()) != 0; }

 private:
  HANDLE handle_;
};

// What the security functions allocate with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
using LocalBlock = std::unique_ptr<void, LocalFreer>;

// The system's own text for an error code, without its closing line break
// and full stop.
std::string system_message(DWORD error) {
  wchar_t buffer[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                           buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ' ||
                   buffer[n - 1] == L'.'))
    --n;
  if (n == 0) return "error " + std::to_string(error);
  return utf8_of(std::wstring_view(buffer, n));
}

std::string error_text(const std::string& what, DWORD error) { return what + ": " + system_message(error); }

std::string unusable_name(const std::string& path) {
  return error_text("cannot use the name " + path, ERROR_NO_UNICODE_TRANSLATION);
}

// This user's SID and the two private security descriptors built from it:
// the owner is the user (also in an elevated process, whose default owner
// is the Administrators group) and the protected DACL has one ACE, full
// access for the user, inherited by what a folder holds.
class Identity {
 public:
  Identity() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
      failure_ = GetLastError();
      return;
    }
    OwnedHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
      failure_ = GetLastError();
      return;
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    sid_.resize(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(sid_.size()), sid_.data(), sid)) {
      failure_ = GetLastError();
      return;
    }
    wchar_t* raw_text = nullptr;
    if (!ConvertSidToStringSidW(sid_.data(), &raw_text)) {
      failure_ = GetLastError();
      return;
    }
    const LocalBlock text_block(raw_text);
    const std::wstring text(raw_text);
    if (!(folder_sd_ = descriptor(L"O:" + text + L"D:P(A;OICI;FA;;;" + text + L")")) ||
        !(file_sd_ = descriptor(L"O:" + text + L"D:P(A;;FA;;;" + text + L")"))) {
      failure_ = GetLastError();
      return;
    }
  }

  // Why the identity could not be read; 0 when it was.
  DWORD failure() const { return failure_; }
  PSID sid() const { return const_cast<BYTE*>(sid_.data()); }

  SECURITY_ATTRIBUTES folder_attributes() const { return attributes(folder_sd_); }
  SECURITY_ATTRIBUTES file_attributes() const { return attributes(file_sd_); }
  PSECURITY_DESCRIPTOR descriptor(bool folder) const { return (folder ? folder_sd_ : file_sd_).get(); }
  PACL dacl(bool folder) const { return dacl(folder ? folder_sd_ : file_sd_); }

 private:
  static LocalBlock descriptor(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      return nullptr;
    return LocalBlock(sd);
  }
  static SECURITY_ATTRIBUTES attributes(const LocalBlock& sd) {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  }
  static PACL dacl(const LocalBlock& sd) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(sd.get(), &present, &acl, &defaulted) || !present) return nullptr;
    return acl;
  }

  std::vector<BYTE> sid_;
  LocalBlock folder_sd_;
  LocalBlock file_sd_;
  DWORD failure_ = 0;
};

// Read once: the token's user does not change while the process runs.
const Identity& identity() {
  static const Identity loaded;
  return loaded;
}

std::string identity_failure() { return error_text("cannot read this user's identity", identity().failure()); }

// What every maker needs first: this user's identity for the DACL, and the
// UTF-8 name as a UTF-16 one. The failure's text, none when both are there.
std::optional<std::string> unusable_for_private_use(const std::string& path, std::wstring& wide) {
  if (identity().failure()) return identity_failure();
  if (!strict_wide_of(path, wide) || wide.empty()) return unusable_name(path);
  return std::nullopt;
}

// The owner and the DACL of an open file or folder.
struct Security {
  LocalBlock descriptor;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  bool is_protected = false;
};

DWORD read_security(HANDLE handle, Security& out) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &out.owner, nullptr, &out.dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return rc;
  out.descriptor.reset(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  return ERROR_SUCCESS;
}

bool owned_by_user(const Security& security) {
  return security.owner && EqualSid(security.owner, identity().sid());
}

// Private: protected from inheritance, and every ACE allows this user (a
// NULL DACL would allow everyone).
bool is_private(const Security& security) {
  if (!security.dacl || !security.is_protected || security.dacl->AceCount == 0) return false;
  for (WORD i = 0; i < security.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(security.dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!EqualSid(const_cast<DWORD*>(&allowed->SidStart), identity().sid())) return false;
  }
  return true;
}

// SetSecurityInfo also carries the change to what a folder holds (files
// that inherited an open entry from it). The object's own DACL is then
// written once more exactly as given, because an implementation may merge
// the parent's inheritable entries into it despite the protection (Wine
// does).
DWORD make_private(HANDLE handle, bool folder) {
  const DWORD rc = SetSecurityInfo(handle, SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, identity().dacl(folder), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (!SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               identity().descriptor(folder)))
    return GetLastError();
  return ERROR_SUCCESS;
}

DWORD attributes_of(HANDLE handle, DWORD& attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return GetLastError();
  attributes = info.dwFileAttributes;
  return ERROR_SUCCESS;
}

// Opens the entry at a name itself, never what a link there points to;
// folders too (FILE_FLAG_BACKUP_SEMANTICS).
HANDLE open_entry(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The folder at `path` must be a real folder of this user; one with another
// DACL is given the private one. Without a value when it is so.
std::optional<std::string> own_private_folder(const std::wstring& path, const std::string& name) {
  OwnedHandle folder(open_entry(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
  bool may_change = true;
  if (!folder && GetLastError() == ERROR_ACCESS_DENIED) {
    // Not ours to change, most likely; looked at anyway for the reason.
    may_change = false;
    folder.reset(open_entry(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  }
  if (!folder) return error_text("cannot look at " + name, GetLastError());
  DWORD attributes = 0;
  if (const DWORD rc = attributes_of(folder.get(), attributes)) return error_text("cannot look at " + name, rc);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return name + " is a link, not a folder of this program";
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return name + " is not a folder";
  Security security;
  if (const DWORD rc = read_security(folder.get(), security)) return error_text("cannot look at " + name, rc);
  // Our own folder left open (an older version, a copy) is made private
  // again; another user's is refused rather than used.
  if (!owned_by_user(security)) return name + " belongs to another user";
  if (is_private(security)) return std::nullopt;
  if (!may_change) return error_text("cannot make " + name + " private", ERROR_ACCESS_DENIED);
  if (const DWORD rc = make_private(folder.get(), true))
    return error_text("cannot make " + name + " private", rc);
  return std::nullopt;
}

bool create_private_folder(const std::wstring& path) {
  SECURITY_ATTRIBUTES attributes = identity().folder_attributes();
  return CreateDirectoryW(path.c_str(), &attributes) != 0;
}

bool is_existing_folder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool write_all(HANDLE handle, std::string_view bytes, DWORD& error) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      error = GetLastError();
      return false;
    }
    if (written == 0) {
      error = ERROR_HANDLE_DISK_FULL;  // no progress: never loop on it
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

HANDLE create_exclusive(const std::wstring& path) {
  SECURITY_ATTRIBUTES attributes = identity().file_attributes();
  // CREATE_NEW fails on any entry at the name, a link included, so nothing
  // is followed.
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Removes the entry at a name itself: a file, or a link of either kind
// (removing a link never touches what it points to). A real folder stays.
void remove_entry(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (folder)
      RemoveDirectoryW(path.c_str());
    else
      DeleteFileW(path.c_str());
  } else if (!folder) {
    DeleteFileW(path.c_str());
  }
}

}  // namespace

FileSink::FileSink(Target& target) : target_(target) { buffer_.reserve(kFlushAt + 64); }

void FileSink::write(std::string_view bytes) {
  if (!ok()) return;
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushAt) flush();
}

bool FileSink::flush() {
  DWORD error = 0;
  if (ok() && !write_all(target_.handle, buffer_, error)) failure_ = system_message(error);
  buffer_.clear();
  return ok();
}

std::optional<std::string> make_private_dir(const std::string& path) {
  std::wstring wide;
  if (auto unusable = unusable_for_private_use(path, wide)) return unusable;
  const std::filesystem::path whole(wide);
  std::filesystem::path so_far = whole.root_path();
  for (const auto& piece : whole.relative_path()) {
    if (piece.empty()) continue;  // after a closing separator
    so_far /= piece;
    if (create_private_folder(so_far.native())) continue;
    const DWORD error = GetLastError();
    // A level that exists is passed; so is one that refuses creation but is
    // there all the same (a share's root, a system folder).
    if (error == ERROR_ALREADY_EXISTS || is_existing_folder(so_far.native())) continue;
    return error_text("cannot create the folder " + utf8_of(so_far.native()), error);
  }
  return own_private_folder(wide, path);
}

bool make_owner_only_folder(const std::string& dir, std::string& why) {
  std::wstring wide;
  if (auto unusable = unusable_for_private_use(dir, wide)) {
    why = *unusable;
    return false;
  }
  if (!create_private_folder(wide) && GetLastError() != ERROR_ALREADY_EXISTS) {
    why = error_text("cannot create " + dir, GetLastError());
    return false;
  }
  if (auto failure = own_private_folder(wide, dir)) {
    why = std::move(*failure);
    return false;
  }
  return true;
}

namespace {

// A folder others may write: its DACL allows everyone, the authenticated
// users or the local users to add entries (or there is no DACL at all).
bool others_may_write(PACL dacl) {
  if (!dacl) return true;
  const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
  constexpr ACCESS_MASK kAdds = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE | GENERIC_ALL;
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & kAdds)) continue;
    for (const WELL_KNOWN_SID_TYPE type : broad)
      if (IsWellKnownSid(&allowed->SidStart, type)) return true;
  }
  return false;
}

}  // namespace

bool make_usable_folder(const std::string& dir, std::string& why) {
  std::wstring wide;
  if (!strict_wide_of(dir, wide) || wide.empty()) {
    why = "cannot create it: " + system_message(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  if (identity().failure()) {
    why = "cannot create it: " + system_message(identity().failure());
    return false;
  }
  // The last level private; missing parents as the folder above them has it.
  if (!create_private_folder(wide) && GetLastError() == ERROR_PATH_NOT_FOUND) {
    const std::filesystem::path path(wide);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    create_private_folder(wide);
  }
  // What a link at the name leads to counts here, as for any folder the
  // user names: the probe below is what decides.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    why = "cannot create it: " + system_message(GetLastError());
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    why = "not a folder";
    return false;
  }
  {
    OwnedHandle folder(CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    Security security;
    if (folder && read_security(folder.get(), security) == ERROR_SUCCESS && !owned_by_user(security) &&
        others_may_write(security.dacl)) {
      why = "others may write it";
      return false;
    }
  }
  // Writing is what counts, not the DACL (a read-only medium, a policy).
  // The probe goes with its handle, also when the process dies.
  const std::wstring stem = wide + L"\\.corvana-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  DWORD error = ERROR_FILE_EXISTS;
  for (int n = 0; n < 100 && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS); ++n) {
    SECURITY_ATTRIBUTES file_attributes = identity().file_attributes();
    OwnedHandle probe(CreateFileW((stem + std::to_wstring(n)).c_str(), GENERIC_WRITE, 0, &file_attributes,
                                  CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (probe) return true;
    error = GetLastError();
  }
  why = "cannot write in it: " + system_message(error);
  return false;
}

std::optional<std::string> foreign_entry(const std::string& path) {
  std::wstring wide;
  if (auto unusable = unusable_for_private_use(path, wide)) return unusable;
  OwnedHandle entry(open_entry(wide, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!entry) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return error_text("cannot look at " + path, error);
  }
  DWORD attributes = 0;
  if (const DWORD rc = attributes_of(entry.get(), attributes)) return error_text("cannot look at " + path, rc);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return path + " is a link; it is left as it is";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return path + " is not a regular file; it is left as it is";
  Security security;
  if (const DWORD rc = read_security(entry.get(), security)) return error_text("cannot look at " + path, rc);
  if (!owned_by_user(security)) return path + " belongs to another user; it is left as it is";
  return std::nullopt;
}

std::optional<std::string> write_private_file(const std::string& path, const FileContent& content) {
  if (auto foreign = foreign_entry(path)) return foreign;
  const std::string temporary = path + ".partial";
  std::wstring wide_path;
  std::wstring wide_temporary;
  if (!strict_wide_of(path, wide_path) || !strict_wide_of(temporary, wide_temporary)) return unusable_name(path);
  HANDLE raw = create_exclusive(wide_temporary);
  if (raw == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    // Left by a crash, or planted: the entry itself goes, never what a link
    // points to; a folder stays and the write fails on it.
    remove_entry(wide_temporary);
    raw = create_exclusive(wide_temporary);
  }
  OwnedHandle file(raw);
  if (!file) return error_text("cannot create " + temporary, GetLastError());

  std::optional<std::string> failure;
  FileSink::Target target{file.get()};
  FileSink sink(target);
  bool produced = false;
  try {
    produced = content(sink);
  } catch (const std::exception& e) {
    failure = "cannot write " + temporary + ": " + e.what();
  }
  if (!failure && (!sink.flush() || !produced))
    failure = "cannot write " + temporary + ": " + (sink.ok() ? system_message(ERROR_IO_DEVICE) : sink.failure());
  if (!failure && !FlushFileBuffers(file.get())) failure = error_text("cannot write " + temporary, GetLastError());
  if (!file.close() && !failure) failure = error_text("cannot close " + temporary, GetLastError());
  // MOVEFILE_WRITE_THROUGH returns once the new name is on the disk: the
  // folder needs no sync of its own, as it does on POSIX.
  if (!failure &&
      !MoveFileExW(wide_temporary.c_str(), wide_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    failure = error_text("cannot replace " + path, GetLastError());
  if (failure) {
    remove_entry(wide_temporary);
    return failure;
  }
  return std::nullopt;
}

std::optional<std::string> read_private_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  std::wstring wide;
  if (!strict_wide_of(path, wide) || wide.empty()) return unusable_name(path);
  OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return error_text("cannot open " + path, GetLastError());
  DWORD attributes = 0;
  if (const DWORD rc = attributes_of(file.get(), attributes)) return error_text("cannot open " + path, rc);
  // Opened as itself, a link reads as empty: refused as O_NOFOLLOW refuses it.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return error_text("cannot open " + path, ERROR_CANT_ACCESS_FILE);
  char buffer[4096];
  while (out.size() < max_bytes) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, max_bytes - out.size()));
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, want, &n, nullptr)) return error_text("cannot read " + path, GetLastError());
    if (n == 0) break;
    out.append(buffer, n);
  }
  return std::nullopt;
}

void LockFile::Close::operator()(Handle* handle) const noexcept { delete handle; }
LockFile::LockFile(std::unique_ptr<Handle, Close> handle) : handle_(std::move(handle)) {}
LockFile::LockFile(LockFile&&) noexcept = default;
LockFile& LockFile::operator=(LockFile&&) noexcept = default;
LockFile::~LockFile() = default;

LockFile LockFile::try_take(const std::string& path, bool& busy) {
  busy = false;
  std::wstring wide;
  if (identity().failure() || !strict_wide_of(path, wide) || wide.empty()) return {};
  std::unique_ptr<Handle, Close> handle(new Handle);
  SECURITY_ATTRIBUTES attributes = identity().file_attributes();
  // Shared for reading and writing, so that a second taker gets as far as
  // the lock and learns it is held; not for deleting, so the file that is
  // locked stays the one at the name.
  handle->handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle->handle == INVALID_HANDLE_VALUE) return {};
  DWORD file_attributes = 0;
  if (attributes_of(handle->handle, file_attributes) != ERROR_SUCCESS ||
      (file_attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return {};
  OVERLAPPED whole{};
  if (LockFileEx(handle->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return LockFile(std::move(handle));
  busy = GetLastError() == ERROR_LOCK_VIOLATION;
  return {};
}

void AppendFile::Close::operator()(Handle* handle) const noexcept { delete handle; }
AppendFile::AppendFile(std::unique_ptr<Handle, Close> handle, std::uint64_t size)
    : handle_(std::move(handle)), size_(size) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

AppendFile AppendFile::open(const std::string& path, std::string& why) {
  std::wstring wide;
  if (auto unusable = unusable_for_private_use(path, wide)) {
    why = *unusable;
    return {};
  }
  std::unique_ptr<Handle, Close> handle(new Handle);
  SECURITY_ATTRIBUTES attributes = identity().file_attributes();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
  // whoever else appends. Shared like a POSIX file, so support can read the
  // log while it grows and rotation can rename it.
  handle->handle = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle->handle == INVALID_HANDLE_VALUE) {
    why = error_text("cannot open " + path, GetLastError());
    return {};
  }
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  DWORD file_attributes = 0;
  if (const DWORD rc = attributes_of(handle->handle, file_attributes)) {
    why = error_text("cannot open " + path, rc);
    return {};
  }
  if (file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    why = path + " is a link; it is not written through";
    return {};
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle->handle, &size)) {
    why = error_text("cannot open " + path, GetLastError());
    return {};
  }
  // A file left by an older run keeps no wider access than a new one; one
  // of another user is not ours to change.
  Security security;
  if (existed && read_security(handle->handle, security) == ERROR_SUCCESS && owned_by_user(security) &&
      !is_private(security))
    make_private(handle->handle, false);
  return AppendFile(std::move(handle), static_cast<std::uint64_t>(size.QuadPart));
}

bool AppendFile::append(std::string_view bytes, std::string& why) {
  DWORD error = ERROR_INVALID_HANDLE;
  if (handle_ && write_all(handle_->handle, bytes, error)) {
    size_ += bytes.size();
    return true;
  }
  why = system_message(error);
  return false;
}

void AppendFile::close() noexcept { handle_.reset(); }

void NewFile::Close::operator()(Handle* handle) const noexcept { delete handle; }
NewFile::NewFile(std::unique_ptr<Handle, Close> handle) : handle_(std::move(handle)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

NewFile NewFile::create(const std::string& path, bool& exists, std::string& why) {
  exists = false;
  std::wstring wide;
  if (auto unusable = unusable_for_private_use(path, wide)) {
    why = *unusable;
    return {};
  }
  OwnedHandle file(create_exclusive(wide));
  if (!file) {
    const DWORD error = GetLastError();
    exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    why = error_text("cannot create " + path, error);
    return {};
  }
  std::unique_ptr<Handle, Close> handle(new Handle{INVALID_HANDLE_VALUE, path});
  handle->handle = file.release();
  return NewFile(std::move(handle));
}

bool NewFile::write(std::string_view bytes, std::string& why) {
  DWORD error = ERROR_INVALID_HANDLE;
  if (handle_ && write_all(handle_->handle, bytes, error)) return true;
  why = error_text("cannot write " + (handle_ ? handle_->path : std::string("a closed file")), error);
  return false;
}

bool NewFile::finish(std::string& why) {
  if (!handle_) {
    why = error_text("cannot write a closed file", ERROR_INVALID_HANDLE);
    return false;
  }
  const std::unique_ptr<Handle, Close> handle = std::move(handle_);
  const bool flushed = FlushFileBuffers(handle->handle) != 0;
  const DWORD flush_error = GetLastError();
  OwnedHandle file(std::exchange(handle->handle, INVALID_HANDLE_VALUE));
  if (!file.close() && flushed) {
    why = error_text("cannot close " + handle->path, GetLastError());
    return false;
  }
  if (!flushed) {
    why = error_text("cannot write " + handle->path, flush_error);
    return false;
  }
  return true;
}

std::optional<std::string> move_private_file(const std::string& from, const std::string& to) {
  if (auto foreign = foreign_entry(to)) return foreign;
  std::wstring wide_from;
  std::wstring wide_to;
  if (!strict_wide_of(from, wide_from)) return unusable_name(from);
  if (!strict_wide_of(to, wide_to)) return unusable_name(to);
  // MOVEFILE_WRITE_THROUGH returns once the new name is on the disk.
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return error_text("cannot move " + from + " to " + to, GetLastError());
  return std::nullopt;
}

}  // namespace corvana
