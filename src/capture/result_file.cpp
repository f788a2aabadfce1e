#include "capture/result_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "capture/decimal_text.h"

namespace corvana::capture {
namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Writer {
 public:
  explicit Writer(std::FILE* file) : file_(file) { buffer_.reserve(kFlushAt + 64); }

  void text(std::string_view s) {
    buffer_.append(s);
    if (buffer_.size() >= kFlushAt) flush();
  }
  void number(long long v) {
    append_decimal(buffer_, v);
    if (buffer_.size() >= kFlushAt) flush();
  }
  void flush() {
    if (ok_ && !buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
      ok_ = false;
    buffer_.clear();
  }
  bool ok() const { return ok_; }

 private:
  std::FILE* file_;
  std::string buffer_;
  bool ok_ = true;
};

void write_member(Writer& w, std::string_view key, const DifferenceSeries::Entries& entries, bool first) {
  if (!first) w.text(", ");
  w.text("\"");
  w.text(key);
  w.text("\": [");
  bool first_entry = true;
  for (std::int16_t e : entries) {
    if (!first_entry) w.text(", ");
    first_entry = false;
    w.number(e);
  }
  w.text("]");
}

bool sync_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

std::optional<std::string> replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
  if (!MoveFileExW(std::filesystem::path(from).wstring().c_str(), std::filesystem::path(to).wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return "cannot replace " + to + ": error " + std::to_string(GetLastError());
  return std::nullopt;
#else
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return "cannot replace " + to + ": " + ec.message();
  return std::nullopt;
#endif
}

}  // namespace

std::optional<std::string> write_result_file(const std::string& path, const DifferenceSeries& series) {
  const std::string temporary = path + ".partial";
  std::optional<std::string> failure;
  {
    FileHandle file(std::fopen(temporary.c_str(), "wb"));
    if (!file) return errno_text(("cannot create " + temporary).c_str());
    Writer w(file.get());
    w.text("{");
    write_member(w, "vata_input", series.vata(), true);
    write_member(w, "pitta_input", series.pitta(), false);
    write_member(w, "kapha_input", series.kapha(), false);
    w.text("}");
    w.flush();
    if (!w.ok() || !sync_to_disk(file.get())) failure = errno_text(("cannot write " + temporary).c_str());
    if (std::fclose(file.release()) != 0 && !failure) failure = errno_text(("cannot close " + temporary).c_str());
  }
  if (!failure) failure = replace_file(temporary, path);
  if (failure) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return failure;
}

}  // namespace corvana::capture
