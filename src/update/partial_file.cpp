/*
 * Downloads bytes into a randomly named sibling of the target and renames it once the caller
 * accepts it. Control runs from create() through write() and close() to commit(), with the checks
 * reading path() between the last two. The committed_ flag decides who cleans up: while it is
 * false, destruction or move assignment deletes the temporary file.
 */
#include "update/partial_file.h"

#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

namespace corvana::update {
namespace {

// Paths are UTF-8 strings; a plain std::string given to std::filesystem is
// read in the C runtime's narrow code page on Windows, so a folder named
// outside ASCII (a user profile "Müller") would not be found.
std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string random_tag() {
  std::random_device device;
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += hex[device() % 16];
  return tag;
}

// The folder is what remains of target_path once file_name's length is cut off its end, so the
// former must end with the latter. Only the last dot splits: "a.tar.gz" gives
// "a.tar.partial-<tag>.gz", while ".setup" counts as having no extension.
std::string temporary_path(const std::string& target_path, const std::string& file_name,
                           const std::string& tag) {
  const std::string folder = target_path.substr(0, target_path.size() - file_name.size());
  const auto dot = file_name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? file_name.substr(0, dot) : file_name;
  const std::string extension = has_extension ? file_name.substr(dot) : std::string();
  return folder + stem + ".partial-" + tag + extension;
}

}  // namespace

std::optional<PartialFile> PartialFile::create(const std::string& target_path,
                                               const std::string& file_name, std::string& error) {
  // Only a name collision earns another random tag.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = temporary_path(target_path, file_name, random_tag());
    bool exists = false;
    if (NewFile file = NewFile::create(path, exists, error)) return PartialFile(std::move(file), path, target_path);
    if (!exists) break;  // another name would fare no better
  }
  return std::nullopt;
}

// The source is marked committed so that its destructor does not delete the file this object now
// owns.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      committed_(std::exchange(other.committed_, true)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    if (!committed_) discard();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

PartialFile::~PartialFile() {
  if (!committed_) discard();
}

void PartialFile::discard() noexcept {
  // The handle is let go before the removal, since Windows normally refuses to delete an open
  // file.
  file_ = NewFile();
  std::error_code ec;
  std::filesystem::remove(fs_path(path_), ec);
}

bool PartialFile::write(std::span<const char> bytes, std::string& error) {
  if (!file_) {
    error = "cannot write " + path_ + ": already closed";
    return false;
  }
  return file_.write(std::string_view(bytes.data(), bytes.size()), error);
}

bool PartialFile::close(std::string& error) {
  // Having nothing open counts as success, which lets commit() follow an explicit close().
  if (!file_) return true;
  return file_.finish(error);
}

bool PartialFile::commit(std::string& error) {
  if (!close(error)) return false;
  if (auto failure = move_private_file(path_, target_)) {
    error = std::move(*failure);
    return false;
  }
  // Set only after the move succeeds; after a failure the destructor still removes the temporary
  // file.
  committed_ = true;
  return true;
}

}  // namespace corvana::update
