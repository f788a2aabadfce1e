/*
 * Replaces a file by filling a temporary neighbour and renaming it over the target. The caller's
 * content function writes into a FileSink, which gathers bytes and keeps the first error, so that
 * function need not check each write. write_private_file then flushes, syncs, closes and renames
 * in that order, and the first failure skips the later steps and removes the temporary. The folder
 * and target checks look at the entry itself, not at what a link leads to.
 */
#include "capture/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace corvana::capture {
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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the error of close (a late write failure on some file
  // systems) is the caller's to see.
  int close() {
    // The descriptor is forgotten whatever close returns, so the destructor cannot close the same
    // number again after another open has reused it.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string parent_of(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part; "." makes the sync open the working directory instead of
  // an empty path.
  return parent.empty() ? "." : parent;
}

// A rename is only durable once the folder that holds the names is synced.
bool sync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

int open_exclusive(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

// The spare 64 bytes let a short piece cross the flush mark without making the buffer grow.
FileSink::FileSink(int fd) : fd_(fd) { buffer_.reserve(kFlushAt + 64); }

void FileSink::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushAt) flush();
}

bool FileSink::flush() {
  std::size_t done = 0;
  while (error_ == 0 && done < buffer_.size()) {
    // The kernel may take fewer bytes than offered, so `done` advances by what was taken and the
    // rest is offered again.
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      // An interrupted call leaves error_ at 0 and is retried; any other error ends the loop
      // through its condition.
      if (errno != EINTR) error_ = errno;
      continue;
    }
    if (n == 0) {
      error_ = ENOSPC;  // no progress: never loop on it
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Dropped after a failure too, so later writes do not pile up in memory; error_ stays set, so
  // every later flush still gives false.
  buffer_.clear();
  return error_ == 0;
}

std::optional<std::string> make_private_dir(const std::string& path) {
  std::string so_far;
  const std::filesystem::path whole(path);
  for (const auto& piece : whole) {
    so_far = so_far.empty() ? piece.string() : (std::filesystem::path(so_far) / piece).string();
    // Neither the root nor the empty last piece of a path with a trailing slash is a folder to
    // make: "/a/b/" walks "/", "a", "b", "".
    if (piece == whole.root_path() || piece.empty()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    // EEXIST tells only that the name is taken, not by what; the checks after the loop examine the
    // final level.
    if (errno != EEXIST) return errno_text("cannot create the folder " + so_far, errno);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_text("cannot look at " + path, errno);
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, not a folder of this program";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  // Our own folder left open (an older version, a copy) is made private
  // again; another user's is refused rather than used.
  if (st.st_uid != ::geteuid()) return path + " belongs to another user";
  // The mask picks the group and other bits: 0750 leaves 050 and is tightened, 0700 leaves 0 and
  // needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return errno_text("cannot make " + path + " private", errno);
  return std::nullopt;
}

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
  const std::string temporary = path + ".partial";
  int raw = open_exclusive(temporary);
  if (raw < 0 && errno == EEXIST) {
    // Left by a crash, or planted: unlinking removes the entry itself, never
    // what a link points to.
    ::unlink(temporary.c_str());
    raw = open_exclusive(temporary);
  }
  // Kept at once, because later calls may overwrite errno before the message is built.
  const int open_error = errno;
  Fd fd(raw);
  if (!fd) return errno_text("cannot create " + temporary, open_error);

  std::optional<std::string> failure;
  FileSink sink(fd.get());
  bool produced = false;
  try {
    produced = content(sink);
  } catch (const std::exception& e) {
    failure = "cannot write " + temporary + ": " + e.what();
  }
  // The flush comes first, since bytes may still be buffered after the content function returns.
  // If that function gave false without a write error, EIO stands in as the reason.
  if (!failure && (!sink.flush() || !produced))
    failure = errno_text("cannot write " + temporary, sink.error() != 0 ? sink.error() : EIO);
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  if (!failure && ::fsync(fd.get()) != 0) failure = errno_text("cannot write " + temporary, errno);
  if (fd.close() != 0 && !failure) failure = errno_text("cannot close " + temporary, errno);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0)
    failure = errno_text("cannot replace " + path, errno);
  if (failure) {
    ::unlink(temporary.c_str());
    return failure;
  }
  if (!sync_dir(parent_of(path))) return errno_text("cannot sync the folder of " + path, errno);
  return std::nullopt;
}

}  // namespace corvana::capture
