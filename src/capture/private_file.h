#pragma once
// Private files and folders for captures: what a capture leaves on disk is a
// patient's measurement, readable by its owner alone, and never written
// through a link someone else planted.
//
//  - A private folder is made with mode 0700 (every missing level of the
//    path); one that exists must be a real folder of this user, not a
//    symbolic link, and is set to 0700 when it is more open.
//  - A private file is written whole or not at all: into "<name>.partial"
//    beside it, opened with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, synced,
//    renamed over the target, and the folder synced, so a crash or a power
//    cut leaves either the old file or the new one. A stale or planted entry
//    at the temporary name is removed first (removing a link never touches
//    what it points to), and if one is planted again the write fails.
//  - A target that exists and is not a regular file owned by this user (a
//    link, a folder, another user's file) is refused with a clear reason:
//    the linker does not replace what is not its own.
//
// Thread contract: free functions; callers keep two threads from writing the
// same path at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvana::capture {

// Buffered writes to an open file; remembers the first failure.
class FileSink {
 public:
  explicit FileSink(int fd);
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(std::string_view bytes);
  // Writes out what is buffered; false after any failure.
  bool flush();
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

// Produces the file's content; false stops the write as failed.
using FileContent = std::function<bool(FileSink&)>;

// Without a value on success; otherwise the reason, naming the path.
std::optional<std::string> make_private_dir(const std::string& path);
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

}  // namespace corvana::capture
