#pragma once
// A download written under a temporary name beside its final path. It takes
// the final name only through commit(), so a half-written or unchecked file
// never lies at that path; destroying it before commit() removes it.
//
// The temporary name keeps the final name's extension ("setup.exe" becomes
// "setup.partial-1a2b3c4d.exe"), since some checking tools go by it. It is
// created exclusively, so an existing file or link of that name is never
// written through.
//
// Thread contract: move-only; one thread at a time.

#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace corvana::update {

class PartialFile {
 public:
  // `target_path` ends with `file_name`.
  static std::optional<PartialFile> create(const std::string& target_path,
                                           const std::string& file_name, std::string& error);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  bool write(std::span<const char> bytes, std::string& error);
  // Flushes and closes; write errors that were buffered show here.
  bool close(std::string& error);
  // Closes when still open, then renames to the target (replacing a file there).
  bool commit(std::string& error);

  const std::string& path() const { return path_; }

 private:
  PartialFile(std::FILE* file, std::string path, std::string target)
      : file_(file), path_(std::move(path)), target_(std::move(target)) {}
  void discard() noexcept;

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string target_;
  bool committed_ = false;
};

}  // namespace corvana::update
