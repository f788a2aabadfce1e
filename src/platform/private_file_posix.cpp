// The private-file layer on POSIX hosts: modes 0700 and 0600, O_EXCL and
// O_NOFOLLOW, fsync of the file and of its folder, flock for lock files.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace corvana {

// Creates folders and files meant for the effective user alone, and replaces, appends to, locks
// and moves such files through raw POSIX descriptors. The structs here hold those descriptors,
// each closing its own except FileSink::Target, which borrows the one write_private_file owns. A
// replacement goes through FileSink into a ".partial" file, which is synced, closed, renamed over
// the real name and followed by a sync of the folder; that order keeps the old content until the
// new one is complete. Errors come back as text, so errno has to be read before another call can
// change it.
struct FileSink::Target {
  int fd = -1;
};

struct LockFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor releases the flock
  }
};

struct AppendFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

// The path is kept for the error texts of write and finish.
struct NewFile::Handle {
  int fd = -1;
  std::string path;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the error of close (a late write failure on some file
  // systems) is the caller's to see.
  int close() {
    const int rc = ::close(fd_);
    // Forgotten even when close fails: the number may already be reused, and the destructor would
    // then close somebody else's file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A bare name such as "state" has an empty parent, which open would refuse, so it becomes ".";
// "/a/state" gives "/a".
std::string parent_of(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// A rename is only durable once the folder that holds the names is synced.
bool sync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// O_EXCL fails on anything at the name, a link included. The mode is given at creation, so there
// is no moment when others could open the file.
int open_exclusive(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Repeats after short writes and signals. The error is set on failure and otherwise left alone, so
// a caller can preset a value for the case where this is not reached.
bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;  // no progress: never loop on it
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The extra 64 bytes let a small write cross the threshold without the buffer having to grow.
FileSink::FileSink(Target& target) : target_(target) { buffer_.reserve(kFlushAt + 64); }

void FileSink::write(std::string_view bytes) {
  if (!ok()) return;
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushAt) flush();
}

// The buffer is emptied after a failure too, so the lost bytes are not tried again; the failure
// text stays for the caller.
bool FileSink::flush() {
  int error = 0;
  if (ok() && !write_all(target_.fd, buffer_, error)) failure_ = std::strerror(error);
  buffer_.clear();
  return ok();
}

// Walks the path from the top: "/a/b" skips "/", then makes "/a" and "/a/b". Levels that exist are
// passed over, and only the last one is checked for type, owner and mode.
std::optional<std::string> make_private_dir(const std::string& path) {
  std::string so_far;
  const std::filesystem::path whole(path);
  for (const auto& piece : whole) {
    so_far = so_far.empty() ? piece.string() : (std::filesystem::path(so_far) / piece).string();
    if (piece == whole.root_path() || piece.empty()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno_text("cannot create the folder " + so_far, errno);
  }
  // lstat looks at the entry itself, so a link in place of the folder is seen as a link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_text("cannot look at " + path, errno);
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, not a folder of this program";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  // Our own folder left open (an older version, a copy) is made private
  // again; another user's is refused rather than used.
  if (st.st_uid != ::geteuid()) return path + " belongs to another user";
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return errno_text("cannot make " + path + " private", errno);
  return std::nullopt;
}

// Makes one level; a missing parent is an error here.
bool make_owner_only_folder(const std::string& dir, std::string& why) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = errno_text("cannot create " + dir, errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    why = errno_text("cannot open " + dir, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = dir + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    why = dir + " belongs to another user";
    return false;
  }
  // Stricter than make_private_dir: a folder of mode 0500 is also set back to 0700, where the
  // other tests just the group and other bits.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    why = errno_text("cannot make " + dir + " private", errno);
    return false;
  }
  return true;
}

bool make_usable_folder(const std::string& dir, std::string& why) {
  const std::filesystem::path path(dir);
  std::error_code ec;
  // ENOENT means a parent is missing. The parents get the default mode and the last level 0700;
  // errors here are not looked at, because the stat below shows whether the folder exists.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
  }
  // stat follows links, so a link to a folder is accepted here, unlike in the two functions above.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    why = "cannot create it: " + std::string(std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "not a folder";
    return false;
  }
  // Another user's folder is refused when everyone may write it, as with mode 1777; with mode 0755
  // it goes on to the probe.
  if (st.st_uid != ::geteuid() && (st.st_mode & S_IWOTH) != 0) {
    why = "others may write it";
    return false;
  }
  // Writing is what counts, not the mode bits (ACLs, read-only mounts).
  std::string probe_name = dir + "/.corvana-probe-XXXXXX";
  // mkstemp replaces the X's in place, so probe_name then holds the real name for the unlink.
  const int fd = ::mkstemp(probe_name.data());
  if (fd < 0) {
    why = "cannot write in it: " + std::string(std::strerror(errno));
    return false;
  }
  ::close(fd);
  ::unlink(probe_name.c_str());
  return true;
}

// No value means the name is free or holds a regular file of this user.
std::optional<std::string> foreign_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return errno_text("cannot look at " + path, errno);
  }
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link; it is left as it is";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file; it is left as it is";
  if (st.st_uid != ::geteuid()) return path + " belongs to another user; it is left as it is";
  return std::nullopt;
}

std::optional<std::string> write_private_file(const std::string& path, const FileContent& content) {
  if (auto foreign = foreign_entry(path)) return foreign;
  // Beside the target, so that the rename stays within one file system and replaces the file in
  // one step.
  const std::string temporary = path + ".partial";
  int raw = open_exclusive(temporary);
  if (raw < 0 && errno == EEXIST) {
    // Left by a crash, or planted: unlinking removes the entry itself, never
    // what a link points to.
    ::unlink(temporary.c_str());
    raw = open_exclusive(temporary);
  }
  // Saved before other calls can overwrite it.
  const int open_error = errno;
  Fd fd(raw);
  if (!fd) return errno_text("cannot create " + temporary, open_error);

  std::optional<std::string> failure;
  FileSink::Target target{fd.get()};
  FileSink sink(target);
  bool produced = false;
  try {
    produced = content(sink);
  } catch (const std::exception& e) {
    failure = "cannot write " + temporary + ": " + e.what();
  }
  // EIO stands in when content returned false although no write failed, since there is no system
  // error to report.
  if (!failure && (!sink.flush() || !produced))
    failure = "cannot write " + temporary + ": " + (sink.ok() ? std::strerror(EIO) : sink.failure());
  // Synced before the rename; otherwise a crash could leave the final name on incomplete data.
  if (!failure && ::fsync(fd.get()) != 0) failure = errno_text("cannot write " + temporary, errno);
  // Closed on failure as well, and before the rename, so a late write error still leaves the old
  // file in place.
  if (fd.close() != 0 && !failure) failure = errno_text("cannot close " + temporary, errno);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0)
    failure = errno_text("cannot replace " + path, errno);
  if (failure) {
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename has already happened: an error here means the new content is in place but may not
  // outlast a power cut.
  if (!sync_dir(parent_of(path))) return errno_text("cannot sync the folder of " + path, errno);
  return std::nullopt;
}

// Stops at max_bytes without an error, so a longer file comes back cut. With a limit of 5000 the
// reads ask for at most 4096 and then 904 bytes.
std::optional<std::string> read_private_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno_text("cannot open " + path, errno);
  char buffer[4096];
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("cannot read " + path, errno);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Defined here, where Handle is a complete type that can be deleted.
void LockFile::Close::operator()(Handle* handle) const noexcept { delete handle; }
LockFile::LockFile(std::unique_ptr<Handle, Close> handle) : handle_(std::move(handle)) {}
LockFile::LockFile(LockFile&&) noexcept = default;
// Assigning over a held lock closes its descriptor and so releases it.
LockFile& LockFile::operator=(LockFile&&) noexcept = default;
LockFile::~LockFile() = default;

// An empty result with busy false means the file could not be opened or locked for another reason
// than a holder.
LockFile LockFile::try_take(const std::string& path, bool& busy) {
  busy = false;
  std::unique_ptr<Handle, Close> handle(new Handle);
  handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (handle->fd < 0) return {};
  // The lock belongs to this opening of the file, so a second try_take in the same process also
  // finds it busy.
  if (::flock(handle->fd, LOCK_EX | LOCK_NB) == 0) return LockFile(std::move(handle));
  busy = errno == EWOULDBLOCK;
  return {};
}

void AppendFile::Close::operator()(Handle* handle) const noexcept { delete handle; }
AppendFile::AppendFile(std::unique_ptr<Handle, Close> handle, std::uint64_t size)
    : handle_(std::move(handle)), size_(size) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

AppendFile AppendFile::open(const std::string& path, std::string& why) {
  std::unique_ptr<Handle, Close> handle(new Handle);
  // O_NOFOLLOW: a link planted at the log's name would have the lines
  // appended to, or a new file created at, wherever it leads.
  handle->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (handle->fd < 0) {
    const int error = errno;
    struct stat st {};
    // ELOOP can also come from links higher up in the path, so lstat confirms that the last name
    // is the link.
    if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      why = path + " is a symbolic link; it is not written through";
    else
      why = errno_text("cannot open " + path, error);
    return {};
  }
  std::uint64_t size = 0;
  struct stat st {};
  if (::fstat(handle->fd, &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    // A file left by an older run keeps no wider access than a new one.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) ::fchmod(handle->fd, 0600);
  }
  return AppendFile(std::move(handle), size);
}

bool AppendFile::append(std::string_view bytes, std::string& why) {
  int error = 0;
  if (!handle_) error = EBADF;
  if (error == 0 && write_all(handle_->fd, bytes, error)) {
    // Counts the bytes once all of them are written.
    size_ += bytes.size();
    return true;
  }
  why = std::strerror(error);
  return false;
}

// A later append then fails with EBADF.
void AppendFile::close() noexcept { handle_.reset(); }

void NewFile::Close::operator()(Handle* handle) const noexcept { delete handle; }
NewFile::NewFile(std::unique_ptr<Handle, Close> handle) : handle_(std::move(handle)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

NewFile NewFile::create(const std::string& path, bool& exists, std::string& why) {
  exists = false;
  // Fd guards the descriptor while the Handle is allocated, which may throw; release then hands it
  // over, leaving one owner.
  Fd fd(open_exclusive(path));
  if (!fd) {
    const int error = errno;
    exists = error == EEXIST;
    why = errno_text("cannot create " + path, error);
    return {};
  }
  std::unique_ptr<Handle, Close> handle(new Handle{-1, path});
  handle->fd = fd.release();
  return NewFile(std::move(handle));
}

bool NewFile::write(std::string_view bytes, std::string& why) {
  // Stays EBADF when there is no handle, as write_all is then not called.
  int error = EBADF;
  if (handle_ && write_all(handle_->fd, bytes, error)) return true;
  why = errno_text("cannot write " + (handle_ ? handle_->path : std::string("a closed file")), error);
  return false;
}

bool NewFile::finish(std::string& why) {
  if (!handle_) {
    why = errno_text("cannot write a closed file", EBADF);
    return false;
  }
  // Taken out of the object first, so it counts as closed whatever the result, and a second finish
  // reports EBADF.
  const std::unique_ptr<Handle, Close> handle = std::move(handle_);
  const bool synced = ::fsync(handle->fd) == 0;
  const int sync_error = errno;
  // Taken from the handle so that its destructor does not close the number again.
  const int fd = std::exchange(handle->fd, -1);
  // A late write failure may only show at close on some file systems.
  if (::close(fd) != 0 && synced) {
    why = errno_text("cannot close " + handle->path, errno);
    return false;
  }
  // When both sync and close fail, the earlier sync error is the one reported.
  if (!synced) {
    why = errno_text("cannot write " + handle->path, sync_error);
    return false;
  }
  return true;
}

// Only the target is checked for a foreign entry. Both names must be on one file system, as rename
// does not copy.
std::optional<std::string> move_private_file(const std::string& from, const std::string& to) {
  if (auto foreign = foreign_entry(to)) return foreign;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_text("cannot move " + from + " to " + to, errno);
  // Without this the new name may not survive a power cut.
  if (!sync_dir(parent_of(to))) return errno_text("cannot sync the folder of " + to, errno);
  return std::nullopt;
}

}  // namespace corvana
