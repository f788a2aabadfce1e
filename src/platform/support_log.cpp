#include "platform/support_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/private_file.h"
#include "platform/secret_scrubber.h"
#include "platform/thread_name.h"

namespace corvana {
namespace {

// "2026-12-16T08:35:07.123+03:00", in local time.
std::string local_timestamp(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm local{};
#ifdef _WIN32
  std::tm utc{};
  localtime_s(&local, &seconds);
  gmtime_s(&utc, &seconds);
  // Windows' tm carries no UTC offset: it is the distance between the local
  // and the UTC reading of the same instant.
  const auto seconds_of = [](const std::tm& t) {
    const std::chrono::sys_days day(std::chrono::year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday);
    return day.time_since_epoch().count() * 86400LL + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
  };
  const long offset_minutes = static_cast<long>((seconds_of(local) - seconds_of(utc)) / 60);
#else
  localtime_r(&seconds, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(millis),
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

std::string numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

// Names are UTF-8 text; a plain std::string would be read in the ANSI code
// page on Windows.
std::filesystem::path file_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

SupportLog::SupportLog(SupportLogOptions options)
    : options_(std::move(options)), writer_([this] { run(); }) {}

SupportLog::~SupportLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  close_file();
}

std::string SupportLog::path() const {
  const std::u8string whole = (file_path(options_.dir) / std::string(kFileName)).u8string();
  return std::string(whole.begin(), whole.end());
}

void SupportLog::take(std::chrono::system_clock::time_point when, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (failed_ || stopping_) return;
    ++queued_seq_;
    if (pending_bytes_ + line.size() > options_.max_pending_bytes) {
      ++dropped_;
      ++done_seq_;
      return;
    }
    pending_bytes_ += line.size();
    pending_.push_back(Entry{when, std::string(line)});
  }
  wake_.notify_one();
}

void SupportLog::header(std::string_view line) {
  take(std::chrono::system_clock::now(), scrub_secrets(line));
}

void SupportLog::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_seq_;
  written_.wait(lock, [&] { return done_seq_ >= target || failed_; });
}

void SupportLog::run() {
  set_current_thread_name("support-log");
  if (!open_file()) return;
  std::deque<Entry> batch;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || dropped_ > 0; });
      if (pending_.empty() && dropped_ == 0 && stopping_) return;
      batch.swap(pending_);
      pending_bytes_ = 0;
      dropped = std::exchange(dropped_, 0);
    }
    // Written outside the lock, so take() never waits for the disk.
    bool ok = true;
    for (const Entry& entry : batch) {
      if (!(ok = write_entry(entry))) break;
    }
    if (ok && dropped > 0)
      ok = write_entry({std::chrono::system_clock::now(),
                        std::to_string(dropped) + " lines left out: the log fell behind"});
    {
      std::lock_guard lock(mutex_);
      done_seq_ += batch.size();
    }
    batch.clear();
    written_.notify_all();
    if (!ok) return;
  }
}

bool SupportLog::open_file() {
  // The folder holds what the linker did all day: only its user reads it.
  if (auto failure = make_private_dir(options_.dir)) {
    fail("cannot make the folder " + options_.dir + ": " + *failure);
    return false;
  }
  std::string why;
  file_ = AppendFile::open(path(), why);
  if (!file_) {
    fail(why);
    return false;
  }
  return true;
}

bool SupportLog::write_entry(const Entry& entry) {
  std::string text = local_timestamp(entry.when);
  text += ' ';
  text += entry.line;
  text += '\n';
  if (file_.size() > 0 && file_.size() + text.size() > options_.rotate_bytes && !rotate()) return false;
  std::string why;
  if (!file_.append(text, why)) {
    fail("cannot write " + path() + ": " + why);
    return false;
  }
  return true;
}

bool SupportLog::rotate() {
  close_file();
  const std::string file = path();
  // linker.log.3 goes; .2 -> .3, .1 -> .2, linker.log -> .1. Each step
  // removes what it replaces first, so no step depends on a rename that
  // replaces a file (which not every library's rename does on Windows). A
  // missing step is no failure: the first rotations find fewer files. An
  // older file that cannot move costs at most that file; only the last
  // step, which frees linker.log, decides.
  std::error_code ec;
  for (int n = SupportLogOptions::kKeptFiles; n >= 1; --n) {
    const std::filesystem::path to = file_path(numbered(file, n));
    std::filesystem::remove(to, ec);
    std::filesystem::rename(file_path(n > 1 ? numbered(file, n - 1) : file), to, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    fail("cannot rotate " + file + ": " + ec.message());
    return false;
  }
  return open_file();
}

void SupportLog::fail(const std::string& what) {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
    pending_.clear();
    pending_bytes_ = 0;
  }
  written_.notify_all();
  close_file();
  // After failed_ is set, so this line is not queued for the log itself.
  console_line("Support log stopped: " + what + "; the linker goes on without it");
}

void SupportLog::close_file() noexcept { file_.close(); }

}  // namespace corvana
