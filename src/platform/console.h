#pragma once
// Console diagnostics: whole lines on standard output.
//
// Every line first passes through the secret scrubber (secret_scrubber.h), so
// no known secret reaches the console or anything that taps it. A write that
// fails (a closed pipe, a full disk behind a redirection) is dropped: the
// console never ends or stops the linker. SIGPIPE must be ignored by the
// process for a closed pipe to be a failed write rather than the end.
//
// A tap (the support log) receives each scrubbed line with the time it was
// written.
//
// Thread contract: callable from any thread. Each call writes one complete
// line and flushes, so lines of different threads never interleave and a
// reader on a pipe sees each line as soon as it is written. The tap is called
// under the console's own lock, in the order the lines are written; it must
// return quickly and must not write console lines itself.

#include <chrono>
#include <string_view>

namespace corvana {

void console_line(std::string_view line);

class ConsoleTap {
 public:
  virtual void take(std::chrono::system_clock::time_point when, std::string_view line) = 0;

 protected:
  ~ConsoleTap() = default;
};

// Sets (or with nullptr removes) the one tap. Once it returns, the previous
// tap is no longer called, so its owner may destroy it.
void set_console_tap(ConsoleTap* tap);

}  // namespace corvana
