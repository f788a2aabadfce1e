#pragma once
// Signal-quality gate and capture progress.
//
// Every batch hands its thinned values (LiveBatch::thinned) to step(). Once
// each window list holds 250 entries, one window is rated per batch:
//  1. the quality library's `ngb` gets the first 250 entries of each list as
//     750 decimal texts joined by ", " (vata, pitta, kapha) and answers one
//     verdict character per channel, '1' good, '0' bad;
//  2. a good verdict stands only if the channel's rounded median over the
//     whole list lies more than 50 away from its median in the capture's
//     first window (the baseline);
//  3. a good window adds 3.3 to the channel's percentage (ceiling exactly
//     100) and clears its bad count; the fourth bad window in a row, and
//     every further one, resets the percentage to exactly 0;
//  4. the progress is the highest percentage rounded to the nearest whole
//     number, ties to even;
// then the lists drop their first 50 entries, so the next window needs 50
// new ones.
//
// The percentages are IEEE doubles summed from exactly 0, so the progress
// after k good windows is the fixed table 0, 3, 7, 10, 13, 16 ... 96, 99, 100.
//
// Bounded memory: the lists hold integers, and when a backlog (batches that
// bring more than 50 entries each) pushes them past kMaxWindowEntries, the
// oldest entries are dropped so that rating catches up with the live signal.
// The library's input text exists only for the call.
//
// Thread contract: not synchronised; one gate per capture, used only by the
// capture worker. `ngb` is called from that thread, one call at a time.

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/difference_series.h"

namespace corvana::capture {

// The quality library's entry point as the gate calls it: the window's text
// in, the verdicts out. The answer's memory belongs to the callee.
using NgbCall = std::function<const char*(const char*)>;

// Nearest whole number, a half going to the even neighbour (16.5 -> 16).
long long round_half_even(double value);

// Median of `values` (sorted in place), rounded half to even: 812.5 -> 812,
// 813.5 -> 814. `values` must not be empty.
int rounded_median(std::vector<int>& values);

// What one window step decided, for the caller's diagnostics and tests.
struct WindowReport {
  std::array<char32_t, 3> library_verdicts{};  // as answered; a missing one as '0'
  std::array<char32_t, 3> verdicts{};          // after the baseline test
  std::array<int, 3> medians{};                // over every entry of the lists
  std::array<int, 3> baselines{};
  std::array<double, 3> percentages{};
  std::size_t entries = 0;  // entries per list when the window was rated
  int progress = 0;
};

class QualityGate {
 public:
  static constexpr std::size_t kWindowEntries = 250;
  static constexpr std::size_t kSlideEntries = 50;
  static constexpr std::size_t kMaxWindowEntries = 1000;
  static constexpr int kBaselineThreshold = 50;  // strict: exactly 50 away is bad
  static constexpr int kBadWindowsToReset = 4;
  static constexpr double kStepPercent = 3.3;
  static constexpr double kCeilingPercent = 100.0;

  // An empty `ngb` (the library is unavailable): no window is rated and the
  // progress stays 0.
  explicit QualityGate(NgbCall ngb);

  // Adds one batch's thinned values and rates one window when each list
  // holds 250 entries or more. Gives the window's report, or nothing when no
  // window was rated.
  std::optional<WindowReport> step(const std::vector<ChannelValues>& thinned);

  // The capture progress, 0..100; progress_json() gives its stream form.
  int progress() const { return progress_; }

  bool rates_windows() const { return static_cast<bool>(ngb_); }
  std::size_t window_entries() const { return window_.size(); }

 private:
  WindowReport rate_window();
  std::array<char32_t, 3> ask_library();
  std::array<int, 3> medians();

  NgbCall ngb_;
  std::deque<ChannelValues> window_;  // the three window lists, entry by entry
  std::string sanitydata_;            // built for the call only; capacity reused
  std::vector<int> scratch_;          // sorting space for the medians
  bool baselines_set_ = false;
  std::array<int, 3> baselines_{};
  std::array<int, 3> bad_counts_{};
  std::array<double, 3> percentages_{};
  int progress_ = 0;
  bool short_answer_reported_ = false;
};

}  // namespace corvana::capture
