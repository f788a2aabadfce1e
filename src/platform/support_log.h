#pragma once
// The support log: every console line, with its local time (ISO 8601 with
// milliseconds and the UTC offset), in `linker.log` of the log folder, for
// support to read after something went wrong on an unattended machine.
//
// The folder and the file are private (platform/private_file.h). When the file would grow past
// the rotation size it becomes linker.log.1 (the older ones move up to .2 and
// .3; the oldest goes) and a fresh linker.log begins.
//
// Lines reach it as a console tap (console.h), so they are scrubbed of
// secrets before they get here. take() only queues: a writer thread does all
// the file work, so the thread that prints never waits for the disk. Should
// the disk fall behind by more than a bound, further lines are counted and
// left out, and a line in the log says how many. A folder or file that cannot
// be made or written ends the log for the run with one console line; the
// linker goes on.
//
// Thread contract: take(), header() and flush() may be called from any
// thread. The owner constructs and destroys it; the destructor writes what
// is queued and joins the writer thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/console.h"
#include "platform/private_file.h"

namespace corvana {

struct SupportLogOptions {
  static constexpr std::uint64_t kDefaultRotateBytes = 5u * 1024 * 1024;
  static constexpr int kKeptFiles = 3;

  std::string dir;
  std::uint64_t rotate_bytes = kDefaultRotateBytes;
  // Queued but not yet written; beyond it lines are left out and counted.
  std::size_t max_pending_bytes = 4u * 1024 * 1024;
};

class SupportLog final : public ConsoleTap {
 public:
  static constexpr std::string_view kFileName = "linker.log";

  explicit SupportLog(SupportLogOptions options);
  ~SupportLog();
  SupportLog(const SupportLog&) = delete;
  SupportLog& operator=(const SupportLog&) = delete;

  void take(std::chrono::system_clock::time_point when, std::string_view line) override;

  // A line for the log alone (the run's header), scrubbed like a console line.
  void header(std::string_view line);

  // Blocks until every line queued before the call is written or dropped.
  void flush();

  std::string path() const;

 private:
  struct Entry {
    std::chrono::system_clock::time_point when;
    std::string line;
  };

  void run();
  bool open_file();
  bool write_entry(const Entry& entry);
  bool rotate();
  void fail(const std::string& what);
  void close_file() noexcept;

  const SupportLogOptions options_;

  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: work or the end
  std::condition_variable written_;  // flush(): progress
  std::deque<Entry> pending_;
  std::size_t pending_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t queued_seq_ = 0;   // lines queued (or dropped) so far
  std::uint64_t done_seq_ = 0;     // of those, written or given up
  bool failed_ = false;
  bool stopping_ = false;

  // Writer thread only.
  AppendFile file_;

  std::thread writer_;  // last: starts once everything above exists
};

}  // namespace corvana
