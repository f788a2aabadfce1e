#pragma once
// Private folders and files: what the linker leaves on disk (captures, the
// support log, downloads, lock files) is readable by its user alone and is
// never written through a link someone else planted. This is the only place
// that creates such a folder, writes such a file or takes a lock file; the
// host's own implementation sits behind it (private_file_posix.cpp on Linux
// and macOS, private_file_win.cpp on Windows). Private means mode 0700/0600
// on POSIX, and on Windows a protected DACL that grants this user alone.
// Paths are UTF-8.
//
//  - make_private_dir: every missing level of the path is made private; one
//    that exists must be a real folder of this user, not a link (on Windows
//    any reparse point), and is made private again when it is more open.
//  - make_owner_only_folder: the same for one folder whose parent exists.
//  - make_usable_folder: the cache folder's probe: created with its missing
//    parents (the last level private), and usable when this user can
//    actually write in it (what counts is writing, not the mode bits). A
//    folder of someone else that others may write is refused.
//  - write_private_file: written whole or not at all: into "<name>.partial"
//    beside it, created exclusively without following a link, private,
//    synced, renamed over the target, and the folder synced (on Windows the
//    rename is written through instead), so a crash or a power cut leaves
//    either the old file or the new one. A stale or planted
//    entry at the temporary name is removed first (removing a link never
//    touches what it points to), and if one is planted again the write fails.
//  - A target that exists and is not a regular file of this user (a link, a
//    folder, another user's file) is refused with a clear reason: the linker
//    does not replace what is not its own.
//  - read_private_file: reads a file without following a link at its name.
//  - LockFile: an exclusive lock on a private lock file, released when the
//    holder closes it or its process dies.
//  - AppendFile: a private file opened for appending (the support log); a
//    file left more open by an older run is made private again.
//  - NewFile and move_private_file: for a file that must be checked before
//    it takes its name (a downloaded installer). A NewFile is created
//    exclusively at a name the caller picks, private, without following a
//    link; finish() writes it out to the disk and closes it. Then
//    move_private_file renames it over its target as write_private_file
//    does: a target that is not ours is refused, and the new name is
//    durable once it returns.
//
// Thread contract: free functions and move-only holders; callers keep two
// threads from writing the same path at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvana {

// Buffered writes to a file being written privately; remembers the first
// failure.
class FileSink {
 public:
  struct Target;  // the host's open file
  explicit FileSink(Target& target);
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(std::string_view bytes);
  // Writes out what is buffered; false after any failure.
  bool flush();
  bool ok() const { return failure_.empty(); }
  // Why it failed; empty while it has not.
  const std::string& failure() const { return failure_; }

 private:
  Target& target_;
  std::string buffer_;
  std::string failure_;
};

// Produces the file's content; false stops the write as failed.
using FileContent = std::function<bool(FileSink&)>;

// Without a value on success; otherwise the reason, naming the path.
std::optional<std::string> make_private_dir(const std::string& path);
bool make_owner_only_folder(const std::string& dir, std::string& why);
bool make_usable_folder(const std::string& dir, std::string& why);

std::optional<std::string> write_private_file(const std::string& path, const FileContent& content);
inline std::optional<std::string> write_private_file(const std::string& path, std::string_view bytes) {
  return write_private_file(path, [bytes](FileSink& sink) {
    sink.write(bytes);
    return true;
  });
}

// The reason `path` may not be replaced, or no value when it is absent or a
// regular file of this user.
std::optional<std::string> foreign_entry(const std::string& path);

// Reads at most `max_bytes` of the file at `path` (a link there is not
// followed) into `out`. Without a value on success; otherwise the reason.
std::optional<std::string> read_private_file(const std::string& path, std::size_t max_bytes, std::string& out);

// Holds an exclusive lock on a lock file while it lives.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&&) noexcept;
  LockFile& operator=(LockFile&&) noexcept;
  ~LockFile();
  explicit operator bool() const { return handle_ != nullptr; }

  // Creates the private lock file `path` when missing and locks it without
  // waiting. Empty when another holder has it (`busy` set) or the file
  // cannot be used (`busy` clear).
  static LockFile try_take(const std::string& path, bool& busy);

  struct Handle;
  struct Close {
    void operator()(Handle* handle) const noexcept;
  };

 private:
  explicit LockFile(std::unique_ptr<Handle, Close> handle);
  std::unique_ptr<Handle, Close> handle_;
};

// A private file that grows at its end.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  ~AppendFile();
  explicit operator bool() const { return handle_ != nullptr; }

  // Opens `path` for appending, creating it private. Empty with `why` set
  // when it cannot.
  static AppendFile open(const std::string& path, std::string& why);

  // Writes all of `bytes`; false with `why` set on a failure.
  bool append(std::string_view bytes, std::string& why);
  // Its size when it was opened plus what was appended since.
  std::uint64_t size() const { return size_; }
  void close() noexcept;

  struct Handle;
  struct Close {
    void operator()(Handle* handle) const noexcept;
  };

 private:
  AppendFile(std::unique_ptr<Handle, Close> handle, std::uint64_t size);
  std::unique_ptr<Handle, Close> handle_;
  std::uint64_t size_ = 0;
};

// A private file created new and written as a stream.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&&) noexcept;
  NewFile& operator=(NewFile&&) noexcept;
  ~NewFile();
  explicit operator bool() const { return handle_ != nullptr; }

  // Creates `path`, which must not exist. Empty with `why` set when it
  // cannot; `exists` tells that something (a file, a link) is at the name,
  // so that a caller who picks names may pick another.
  static NewFile create(const std::string& path, bool& exists, std::string& why);

  // Writes all of `bytes`; false with `why` set on a failure.
  bool write(std::string_view bytes, std::string& why);
  // Writes it out to the disk and closes it, also when that fails; false
  // with `why` set when some of it may not be there.
  bool finish(std::string& why);

  struct Handle;
  struct Close {
    void operator()(Handle* handle) const noexcept;
  };

 private:
  explicit NewFile(std::unique_ptr<Handle, Close> handle);
  std::unique_ptr<Handle, Close> handle_;
};

// Renames the finished file `from` over `to`. Without a value on success;
// otherwise the reason, naming the paths.
std::optional<std::string> move_private_file(const std::string& from, const std::string& to);

}  // namespace corvana
