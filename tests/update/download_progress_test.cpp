/*
 * Drives two pieces of the download display with tables of values: the text for a byte count, and
 * the tracker that turns chunk sizes into views. The progress test feeds one tracker chunk by
 * chunk, keeps the views it returns and compares them in order with the row. What a chunk yields
 * depends on the earlier ones, so chunk order matters.
 */
#include "update/download_progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace corvana::update {
namespace {

}  // namespace

// A view without a bar prints a dash in its place, as in {-, "500 B"}.
void PrintTo(const ProgressView& v, std::ostream* out) {
  *out << "{" << (v.bar ? std::to_string(*v.bar) : "-") << ", \"" << v.label << "\"}";
}

namespace {

struct BytesCase {
  std::uint64_t bytes;
  std::string text;
};

class FormatBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(FormatBytes, DecimalUnitsWithOneTruncatedDecimal) {
  EXPECT_EQ(format_bytes(GetParam().bytes), GetParam().text);
}

// The decimal is cut, not rounded: 1299 bytes give 1.2 KB, and 999'999 stay at 999.9 KB instead of
// becoming 1000.0 KB. PB is the last unit, so the largest 64-bit count runs on to 18446.7.
INSTANTIATE_TEST_SUITE_P(Table, FormatBytes,
                         ::testing::Values(BytesCase{0, "0 B"}, BytesCase{999, "999 B"},
                                           BytesCase{1000, "1.0 KB"}, BytesCase{1299, "1.2 KB"},
                                           BytesCase{999'999, "999.9 KB"},
                                           BytesCase{1'000'000, "1.0 MB"},
                                           BytesCase{1'250'000, "1.2 MB"},
                                           BytesCase{5'000'000'000, "5.0 GB"},
                                           BytesCase{std::numeric_limits<std::uint64_t>::max(),
                                                     "18446.7 PB"}));

struct ProgressCase {
  std::string what;
  std::optional<std::uint64_t> content_length;
  std::vector<std::size_t> chunks;
  std::vector<ProgressView> views;  // what the window is told, in order
};

std::ostream& operator<<(std::ostream& out, const ProgressCase& c) { return out << c.what; }

std::vector<std::size_t> repeat(std::size_t chunk, std::size_t times) {
  return std::vector<std::size_t>(times, chunk);
}

std::vector<ProgressView> percent_views(int from, int to) {
  std::vector<ProgressView> out;
  for (int p = from; p <= to; ++p) out.push_back({p, std::to_string(p) + "%"});
  return out;
}

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, ReportsOnlyWhatChangesTheWindow) {
  const ProgressCase& c = GetParam();
  ProgressTracker tracker;
  std::vector<ProgressView> seen;
  // An empty result means the window already shows the right thing.
  for (std::size_t chunk : c.chunks)
    if (auto view = tracker.add(chunk, c.content_length)) seen.push_back(*view);
  EXPECT_EQ(seen.size(), c.views.size());
  // A wrong count has been reported but does not end the test, so the shared part is still
  // compared and neither vector is read past its end.
  for (std::size_t i = 0; i < std::min(seen.size(), c.views.size()); ++i) {
    EXPECT_EQ(seen[i].bar, c.views[i].bar) << "view " << i;
    EXPECT_EQ(seen[i].label, c.views[i].label) << "view " << i;
  }
}

// When the body outgrows its length, the bar stops at 100 while the label goes on: 2048 of 1000
// bytes is {100, "204%"}. Without a length, the step from 2024 to 2025 bytes leaves "2.0 KB" and
// gives no view.
INSTANTIATE_TEST_SUITE_P(
    Table, Progress,
    ::testing::Values(
        ProgressCase{"body_shorter_than_one_chunk", 300, {300}, {{100, "100%"}}},
        ProgressCase{"one_view_per_whole_percent", 102'400, repeat(1024, 100),
                     percent_views(1, 100)},
        // 900 chunks of 1 KiB into 100 MB: 0% throughout, nothing to repaint.
        ProgressCase{"no_view_while_the_percentage_stays", 100'000'000, repeat(1024, 900), {}},
        ProgressCase{"chunks_that_skip_percentages", 1000, {10, 990}, {{1, "1%"}, {100, "100%"}}},
        ProgressCase{"length_smaller_than_body_passes_100", 1000, {1024, 1024, 952},
                     {{100, "102%"}, {100, "204%"}, {100, "300%"}}},
        ProgressCase{"no_content_length_shows_bytes", std::nullopt, {500, 500, 1024, 1},
                     {{std::nullopt, "500 B"}, {std::nullopt, "1.0 KB"}, {std::nullopt, "2.0 KB"}}},
        // A length of 0 would divide by zero; it counts as unknown.
        ProgressCase{"zero_content_length_shows_bytes", 0, {1024},
                     {{std::nullopt, "1.0 KB"}}}));

}  // namespace
}  // namespace corvana::update
