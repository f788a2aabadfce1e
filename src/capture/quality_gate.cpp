/*
 * Rates the captured signal window by window and turns the ratings into a progress number. step()
 * appends a batch, trims a backlog and, with enough entries, calls rate_window(), which asks the
 * library, computes the medians, lowers verdicts that fail the baseline test, updates the
 * percentages and slides the window. The baselines are set by the first rated window and stay
 * fixed for the life of the gate, as the bad counts and percentages carry over from one window to
 * the next.
 */
#include "capture/quality_gate.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "capture/decimal_text.h"
#include "capture/stream_payload.h"
#include "json/utf8_text.h"
#include "platform/console.h"

namespace corvana::capture {
namespace {

// Twice the median, so that a half stays exact in an integer. Reorders
// `values`; `odd` tells whether the count was odd.
long long twice_median(std::vector<int>& values, bool& odd) {
  const std::size_t n = values.size();
  const std::size_t upper = n / 2;
  // nth_element leaves nothing larger before `upper`, so for an even count the lower middle value
  // is the largest of that front part: {4, 1, 3, 2} gives 3 and 2, returned as 5 for a median of
  // 2.5.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(upper), values.end());
  const long long high = values[upper];
  odd = n % 2 == 1;
  if (odd) return 2 * high;
  const long long low = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(upper));
  return low + high;
}

// Integer division cuts toward zero, so negative input is floored by hand: -3 (a median of -1.5)
// gives -2. A remaining half then picks the even neighbour: 1625 gives 812 and stays, 1627 gives
// 813 and moves up to 814.
long long half_to_even(long long twice) {
  const long long floor_half = twice >= 0 ? twice / 2 : -((-twice + 1) / 2);
  if (twice % 2 == 0) return floor_half;
  return floor_half % 2 == 0 ? floor_half : floor_half + 1;
}

// The median before rounding, as a number with its fraction: "812.5",
// "813.0" for an even count, "813" for an odd one.
std::string unrounded_text(long long twice, bool odd) {
  if (odd) return decimal_text(twice / 2);
  const long long floor_half = twice >= 0 ? twice / 2 : -((-twice + 1) / 2);
  return decimal_text(floor_half) + (twice % 2 == 0 ? ".0" : ".5");
}

std::string three(const std::string& a, const std::string& b, const std::string& c) {
  return a + " " + b + " " + c;
}

int channel(const ChannelValues& v, int index) {
  switch (index) {
    case 0: return v.vata;
    case 1: return v.pitta;
    default: return v.kapha;
  }
}

}  // namespace

// Flooring first keeps the fraction from 0 up to 1 for negative values as well: -1.5 splits into
// -2 and 0.5, and -2 is already even.
long long round_half_even(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  auto whole = static_cast<long long>(floor);
  if (fraction > 0.5) return whole + 1;
  if (fraction < 0.5) return whole;
  return whole % 2 == 0 ? whole : whole + 1;
}

int rounded_median(std::vector<int>& values) {
  bool odd = false;
  return static_cast<int>(half_to_even(twice_median(values, odd)));
}

QualityGate::QualityGate(NgbCall ngb) : ngb_(std::move(ngb)) {}

std::optional<WindowReport> QualityGate::step(const std::vector<ChannelValues>& thinned) {
  if (!ngb_) return std::nullopt;
  window_.insert(window_.end(), thinned.begin(), thinned.end());
  // Trimmed before rating, from the oldest end: 980 entries plus 60 new ones make 1040, so the
  // first 40 go.
  if (window_.size() > kMaxWindowEntries)
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(window_.size() - kMaxWindowEntries));
  // ask_library() indexes 250 entries and rate_window() erases 50 without checking the size again;
  // this test is what makes both valid.
  if (window_.size() < kWindowEntries) return std::nullopt;
  return rate_window();
}

// Sends the oldest 250 entries, channel after channel, while medians() uses the whole list, so
// with a backlog the two judge different spans.
std::array<char32_t, 3> QualityGate::ask_library() {
  // At most 5 digits per value and 2 separator bytes: 750 * 7 bytes.
  sanitydata_.clear();
  sanitydata_.reserve(kWindowEntries * 3 * 7);
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < kWindowEntries; ++i) {
      if (c != 0 || i != 0) sanitydata_.append(", ");
      append_decimal(sanitydata_, channel(window_[i], c));
    }
  }
  const char* answer = ngb_(sanitydata_.c_str());
  sanitydata_.clear();

  // Decoded into a string of our own straight away, since the answer's memory is the library's. A
  // null answer is read as empty text.
  const std::u32string decoded = json::decode_utf8_dropping_invalid(answer ? std::string_view(answer) : std::string_view());
  // Starting from '0' makes a missing verdict count as bad; characters after the third are
  // ignored.
  std::array<char32_t, 3> verdicts{U'0', U'0', U'0'};
  for (std::size_t c = 0; c < 3 && c < decoded.size(); ++c) verdicts[c] = decoded[c];
  if (decoded.size() < 3 && !short_answer_reported_) {
    short_answer_reported_ = true;
    console_line(answer ? "Signal quality library gave fewer than three verdicts; the missing ones count as bad"
                        : "Signal quality library gave no answer; its verdicts count as bad");
  }
  return verdicts;
}

std::array<int, 3> QualityGate::medians() {
  std::array<int, 3> result{};
  std::array<std::string, 3> unrounded;
  for (int c = 0; c < 3; ++c) {
    scratch_.clear();
    // The values are copied because twice_median reorders its input, while window_ must stay in
    // arrival order for the slide.
    for (const ChannelValues& entry : window_) scratch_.push_back(channel(entry, c));
    bool odd = false;
    const long long twice = twice_median(scratch_, odd);
    result[static_cast<std::size_t>(c)] = static_cast<int>(half_to_even(twice));
    unrounded[static_cast<std::size_t>(c)] = unrounded_text(twice, odd);
  }
  // In this first window the baselines equal the medians, so no channel can have moved and every
  // '1' is lowered to '0'. Progress can therefore rise from the second rated window at the
  // earliest.
  if (!baselines_set_) {
    baselines_set_ = true;
    baselines_ = result;
    console_line("inside is meancalculateforfirstsecond");
    console_line("all mean values " + three(unrounded[0], unrounded[1], unrounded[2]));
    console_line("all mean valuesround " +
                 three(decimal_text(baselines_[0]), decimal_text(baselines_[1]), decimal_text(baselines_[2])));
  }
  return result;
}

WindowReport QualityGate::rate_window() {
  console_line("Forming final sanity array");
  WindowReport report;
  report.entries = window_.size();
  report.library_verdicts = ask_library();
  report.medians = medians();
  // Read only after medians() has run, which fills the baselines in the first window.
  report.baselines = baselines_;
  console_line("all good nadi " + three(json::encode_utf8(report.library_verdicts[0]), json::encode_utf8(report.library_verdicts[1]),
                                        json::encode_utf8(report.library_verdicts[2])));

  report.verdicts = report.library_verdicts;
  for (std::size_t c = 0; c < 3; ++c) {
    if (report.verdicts[c] != U'1') continue;
    // With a baseline of 800, medians from 750 to 850 count as unmoved; 749 and 851 let the good
    // verdict stand.
    const bool moved = report.medians[c] > baselines_[c] + kBaselineThreshold ||
                       report.medians[c] < baselines_[c] - kBaselineThreshold;
    if (!moved) report.verdicts[c] = U'0';
  }
  console_line("median " + three(decimal_text(report.medians[0]), decimal_text(report.medians[1]),
                                 decimal_text(report.medians[2])));

  for (std::size_t c = 0; c < 3; ++c) {
    if (report.verdicts[c] == U'0') {
      if (bad_counts_[c] < kBadWindowsToReset) ++bad_counts_[c];  // saturates: only "4 or more" matters
      if (bad_counts_[c] >= kBadWindowsToReset) percentages_[c] = 0.0;
    } else {
      bad_counts_[c] = 0;
      percentages_[c] += kStepPercent;
      // Thirty good windows give about 99; the next would give about 102.3 and is cut to 100.
      if (percentages_[c] >= kCeilingPercent) percentages_[c] = kCeilingPercent;
    }
  }
  // One good channel is enough to carry the progress: 9.9, 3.3 and 0 show as 10.
  const double highest = *std::max_element(percentages_.begin(), percentages_.end());
  progress_ = static_cast<int>(round_half_even(highest));
  console_line("progress is : " + progress_text(progress_));
  console_line("Done with Nadi Analysis");

  // Slides only once the library and the medians have used the entries. Of 250 entries 200 stay,
  // so successive windows overlap.
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(kSlideEntries));
  report.percentages = percentages_;
  report.progress = progress_;
  return report;
}

}  // namespace corvana::capture
