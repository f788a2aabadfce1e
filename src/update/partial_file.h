#pragma once
// A download written under a temporary name beside its final path. It takes
// the final name only through commit(), so a half-written or unchecked file
// never lies at that path; destroying it before commit() removes it.
//
// The temporary name keeps the final name's extension ("setup.exe" becomes
// "setup.partial-1a2b3c4d.exe"), since some checking tools go by it. The file
// is a private one of the platform layer: created new and private, so an
// existing file or link of that name is never written through, and written
// out to the disk before it takes the final name, so a power cut after the
// commit leaves the whole installer or none.
//
// Thread contract: move-only; one thread at a time.

#include <optional>
#include <span>
#include <string>

#include "platform/private_file.h"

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
  // Writes it out to the disk and closes it; the checks read it after.
  bool close(std::string& error);
  // Closes when still open, then renames to the target (replacing a file
  // of this user there).
  bool commit(std::string& error);

  const std::string& path() const { return path_; }

 private:
  PartialFile(NewFile file, std::string path, std::string target)
      : file_(std::move(file)), path_(std::move(path)), target_(std::move(target)) {}
  void discard() noexcept;

  NewFile file_;
  std::string path_;
  std::string target_;
  bool committed_ = false;
};

}  // namespace corvana::update
