/*
 * Drives QualityGate with scripted library answers and checks the verdicts, progress and window
 * bookkeeping it reports. Entries go in through step, which returns a report once a window is
 * full; the gate passes the window to the library call, tests each '1' against the baselines from
 * the first window, and turns the verdicts into percentages and one progress number. The order of
 * the steps matters, since baselines, percentages and leftover entries carry over from one window
 * to the next. ConsoleCapture collects the printed lines, some of which are part of the expected
 * behaviour.
 */
#include "capture/quality_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "capture/live_batch.h"
#include "capture/stream_payload.h"
#include "gate_support.h"
#include "support/console_capture.h"

namespace corvana::capture {
namespace {

using corvana::test::ConsoleCapture;
using support::entries;
using support::ScriptedNgb;
using support::split_values;

// First window: 250 entries at 1000 (the baselines). The next step brings
// 250 entries at 2000, so from then on every window's median is 2000, far
// from the baseline, and the library's '1' stands.
struct MovedSignal {
  // Must be declared before gate: members are built in declaration order, and gate's initializer
  // both fills the answers and takes the call from this object.
  ScriptedNgb ngb;
  QualityGate gate;

  explicit MovedSignal(std::vector<std::string> answers) : gate((ngb.answers = std::move(answers), ngb.call())) {}

  WindowReport first_window() { return *gate.step(entries(250, 1000)); }
  WindowReport moved_window() {
    // The first window leaves 200 entries at 1000. Adding 250 at 2000 makes 450, so the median is
    // already 2000, and the slide leaves 400. From then on 50 new entries per step keep the window
    // at 400, so this condition holds just once.
    const bool first_move = gate.window_entries() < 250;
    return *gate.step(entries(first_move ? 250 : 50, 2000));
  }
};

TEST(QualityGateProgress, FollowsTheTableOfGoodWindows) {
  const int table[] = {0,  3,  7,  10, 13, 16, 20, 23, 26, 30, 33, 36, 40, 43, 46, 49,
                       53, 56, 59, 63, 66, 69, 73, 76, 79, 82, 86, 89, 92, 96, 99, 100};
  // The telling points: the sum of k steps of 3.3 as IEEE doubles.
  const std::map<int, double> exact_sums = {{5, 16.5}, {15, 49.499999999999986}, {30, 98.99999999999994}, {31, 100.0}};
  MovedSignal s({"111"});
  ConsoleCapture console;
  // The library answers '1' for each channel, yet the verdicts are '0' because a median equal to
  // its baseline does not count as good.
  const WindowReport first = s.first_window();
  EXPECT_EQ(first.verdicts, (std::array<char32_t, 3>{U'0', U'0', U'0'})) << "medians equal the baselines";
  EXPECT_EQ(first.progress, 0);
  for (int k = 1; k <= 31; ++k) {
    const WindowReport r = s.moved_window();
    EXPECT_EQ(r.progress, table[k]) << "k=" << k;
    EXPECT_EQ(s.gate.progress(), table[k]);
    if (const auto it = exact_sums.find(k); it != exact_sums.end()) {
      // Compared exactly, since the rounding error of repeated addition shows in the table: 15
      // steps sum to 49.499999999999986 and round to 49, whereas 15 * 3.3 taken as 49.5 would
      // round to 50. Step 31 would pass 102 and is capped at 100.
      EXPECT_EQ(r.percentages[0], it->second) << "k=" << k;
    }
  }
  // A good window at 100 adds 3.3 and falls back to exactly 100.
  EXPECT_EQ(s.moved_window().percentages[0], 100.0);
  const auto lines = console.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "progress is : 16.0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "progress is : 100"), lines.end());
}

TEST(QualityGateProgress, JsonFormIsIntegerOnlyAtTheEnds) {
  // The ends print as integers and the values between them with `.0`, so 0 and 100 must not become
  // `0.0` and `100.0`.
  EXPECT_EQ(progress_json(0).dump(), "0");
  EXPECT_EQ(progress_json(3).dump(), "3.0");
  EXPECT_EQ(progress_json(16).dump(), "16.0");
  EXPECT_EQ(progress_json(99).dump(), "99.0");
  EXPECT_EQ(progress_json(100).dump(), "100");
}

TEST(QualityGateProgress, RoundsHalvesToEven) {
  // 16.5 tells this rounding from half-up, which gives 17, and 17.5 tells it from half-down, which
  // gives 17. The long fractions are sums of 3.3 steps just below a half or a whole number.
  EXPECT_EQ(round_half_even(16.5), 16);
  EXPECT_EQ(round_half_even(17.5), 18);
  EXPECT_EQ(round_half_even(49.499999999999986), 49);
  EXPECT_EQ(round_half_even(82.49999999999996), 82);
  EXPECT_EQ(round_half_even(9.899999999999999), 10);
  EXPECT_EQ(round_half_even(0.0), 0);
}

TEST(QualityGateProgress, ThreeBadWindowsHoldTheFourthResets) {
  MovedSignal s({"111", "111", "111", "111", "111", "111",  // first window, then 5 good: 16.5
                 "000", "000", "000",                       // held at 16
                 "111",                                     // 19.8 -> 20
                 "000", "000", "000", "000"});              // the fourth resets
  ConsoleCapture console;
  s.first_window();
  for (int i = 0; i < 5; ++i) s.moved_window();
  EXPECT_EQ(s.gate.progress(), 16);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.moved_window().progress, 16) << "bad window " << i + 1;
  const WindowReport resumed = s.moved_window();
  // The hold keeps the unrounded 16.5, not the displayed 16: 16.5 + 3.3 = 19.8 shows as 20, while
  // 16 + 3.3 would show as 19.
  EXPECT_EQ(resumed.percentages[0], 16.5 + 3.3);
  EXPECT_EQ(resumed.progress, 20);
  // The good window restarted the count of bad ones, so three more are tolerated before the next
  // one resets the progress.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.moved_window().progress, 20);
  EXPECT_EQ(s.moved_window().progress, 0);
  EXPECT_EQ(progress_json(s.gate.progress()).dump(), "0");
}

TEST(QualityGateProgress, AllBadStaysZero) {
  MovedSignal s({"000"});
  ConsoleCapture console;
  s.first_window();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.moved_window().progress, 0);
}

// Progress here follows the one good channel; an average over the three would stay near 33. The
// other two channels are bad in every window, far beyond the four that reset a fully bad signal,
// and still do not pull it down.
TEST(QualityGateProgress, OneChannelAtHundredHoldsTheProgress) {
  MovedSignal s({"100"});
  ConsoleCapture console;
  s.first_window();
  for (int i = 0; i < 31; ++i) s.moved_window();
  EXPECT_EQ(s.gate.progress(), 100);
  for (int i = 0; i < 6; ++i) {
    const WindowReport r = s.moved_window();
    EXPECT_EQ(r.progress, 100);
    EXPECT_EQ(r.percentages[1], 0.0);
    EXPECT_EQ(r.percentages[2], 0.0);
  }
}

TEST(QualityGateVerdicts, OtherCharactersCountAsGoodWithoutBaselineTest) {
  ScriptedNgb ngb{{"x1\xC3\xA9"}};  // 'x', '1', U+00E9
  QualityGate gate(ngb.call());
  ConsoleCapture console;
  const WindowReport r = *gate.step(entries(250, 1000));
  // The two bytes of U+00E9 decode to one verdict. Only the '1' goes through the baseline test,
  // and it falls to '0' because this is the first window.
  EXPECT_EQ(r.verdicts, (std::array<char32_t, 3>{U'x', U'0', U'\u00E9'}));
  EXPECT_EQ(r.percentages, (std::array<double, 3>{3.3, 0.0, 3.3}));
  EXPECT_EQ(r.progress, 3);
  const auto lines = console.lines();
  // The printed line shows the verdicts as the library gave them, so the middle one is still 1
  // here.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "all good nadi x 1 \xC3\xA9"), lines.end());
}

TEST(QualityGateVerdicts, BaselineTestIsStrict) {
  struct Case {
    std::uint16_t moved_to;
    char32_t verdict;
  };
  // The distance from the baseline of 1000 must exceed 50 in either direction: 1050 and 950 are
  // exactly 50 away and fail, 1051 and 949 pass.
  const Case cases[] = {{1050, U'0'}, {1051, U'1'}, {950, U'0'}, {949, U'1'}, {1000, U'0'}};
  for (const Case& c : cases) {
    ScriptedNgb ngb{{"111"}};
    QualityGate gate(ngb.call());
    ConsoleCapture console;
    gate.step(entries(250, 1000));
    // The 250 new entries outnumber the 200 kept at 1000, so the median of the 450 is exactly
    // moved_to, above or below the baseline.
    const WindowReport r = *gate.step(entries(250, c.moved_to));
    EXPECT_EQ(r.baselines[0], 1000);
    EXPECT_EQ(r.medians[0], c.moved_to);
    EXPECT_EQ(r.verdicts[0], c.verdict) << "median " << c.moved_to;
  }
}

TEST(QualityGateVerdicts, BaselinesComeFromTheFirstWindowOnly) {
  ScriptedNgb ngb{{"111"}};
  QualityGate gate(ngb.call());
  ConsoleCapture console;
  auto first = entries(125, 812, 813, 5);
  auto upper = entries(125, 813, 814, 5);
  // Two equal halves of 125 put the median midway between their values, which yields the .5 cases
  // for vata and pitta.
  first.insert(first.end(), upper.begin(), upper.end());
  const WindowReport r1 = *gate.step(first);
  EXPECT_EQ(r1.baselines, (std::array<int, 3>{812, 814, 5})) << "812.5 -> 812, 813.5 -> 814";
  const WindowReport r2 = *gate.step(entries(250, 3000));
  EXPECT_EQ(r2.baselines, r1.baselines);
  const auto lines = console.lines();
  // Two windows were rated but the baseline line is printed once, which shows that the baselines
  // are not computed again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "inside is meancalculateforfirstsecond"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "all mean values 812.5 813.5 5.0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "all mean valuesround 812 814 5"), lines.end());
}

TEST(RoundedMedian, HalvesGoToTheEvenNeighbour) {
  struct Case {
    std::vector<int> values;
    int median;
  };
  // An even count averages the two middle values after sorting: {9, 1, 4, 3} gives (3 + 4) / 2 =
  // 3.5 and rounds to 4, and {0, 16383} gives 8191.5 and rounds to 8192.
  const Case cases[] = {
      {{813, 812}, 812}, {{814, 813}, 814}, {{1, 2, 3}, 2}, {{5}, 5}, {{0, 16383}, 8192}, {{9, 1, 4, 3}, 4},
  };
  for (Case c : cases) EXPECT_EQ(rounded_median(c.values), c.median);
}

TEST(QualityGateWindows, RatesAtTwoHundredFiftyEntriesNotBefore) {
  ScriptedNgb ngb{{"111"}};
  QualityGate gate(ngb.call());
  ConsoleCapture console;
  EXPECT_FALSE(gate.step(entries(249, 7)));
  EXPECT_TRUE(ngb.inputs.empty());
  const auto report = gate.step(entries(1, 7));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->entries, 250u);
  ASSERT_EQ(ngb.inputs.size(), 1u);
  EXPECT_EQ(split_values(ngb.inputs[0]).size(), 750u);
  EXPECT_EQ(gate.window_entries(), 200u) << "the window slides by 50";
  // With 200 entries kept, 49 more make 249 and are not enough; the next single entry completes
  // the second window.
  EXPECT_FALSE(gate.step(entries(49, 7)));
  EXPECT_TRUE(gate.step(entries(1, 7)));
  const auto lines = console.lines();
  EXPECT_EQ(lines.front(), "Forming final sanity array");
  EXPECT_EQ(lines.back(), "Done with Nadi Analysis");
}

TEST(QualityGateWindows, BeyondTwoHundredFiftyTheLibraryGetsTheFirstAndMediansCoverAll) {
  ScriptedNgb ngb{{"111"}};
  QualityGate gate(ngb.call());
  ConsoleCapture console;
  // vata: 150 x 100 then 150 x 300; pitta and kapha rise 0..299.
  std::vector<ChannelValues> batch;
  for (std::uint16_t i = 0; i < 300; ++i) batch.push_back({static_cast<std::uint16_t>(i < 150 ? 100 : 300), i, i});
  const WindowReport r = *gate.step(batch);
  EXPECT_EQ(r.entries, 300u);
  EXPECT_EQ(r.medians[0], 200) << "over 300 entries; the first 250 alone give 100";
  EXPECT_EQ(r.medians[1], 150) << "149.5 over 300 entries";
  const auto values = split_values(ngb.inputs.at(0));
  ASSERT_EQ(values.size(), 750u);
  // The text holds 250 vata values, then 250 pitta, then 250 kapha, so indexes 249, 499 and 749
  // end the channels. Entries 250 to 299 do not reach the library.
  EXPECT_EQ(values[0], "100");
  EXPECT_EQ(values[249], "300");
  EXPECT_EQ(values[250], "0");
  EXPECT_EQ(values[499], "249");
  EXPECT_EQ(values[500], "0");
  EXPECT_EQ(values[749], "249");
  EXPECT_EQ(gate.window_entries(), 250u);
  // Lists that keep growing get one window step per batch.
  EXPECT_TRUE(gate.step(entries(60, 5)));
  // 250 kept plus 60 new, less the slide of 50, leaves 260. That would fill another window, but
  // one call to step rates only one.
  EXPECT_EQ(gate.window_entries(), 260u);
  EXPECT_EQ(ngb.inputs.size(), 2u);
}

TEST(QualityGateWindows, BacklogIsBoundedByDroppingTheOldest) {
  ScriptedNgb ngb{{"111"}};
  QualityGate gate(ngb.call());
  ConsoleCapture console;
  auto backlog = entries(200, 1);
  auto newer = entries(QualityGate::kMaxWindowEntries, 2);
  backlog.insert(backlog.end(), newer.begin(), newer.end());
  const WindowReport r = *gate.step(backlog);
  EXPECT_EQ(r.entries, QualityGate::kMaxWindowEntries);
  // The 200 ones are the oldest entries and are dropped before rating, so the library's first
  // value is already a 2.
  EXPECT_EQ(split_values(ngb.inputs.at(0)).front(), "2");
  EXPECT_EQ(gate.window_entries(), QualityGate::kMaxWindowEntries - QualityGate::kSlideEntries);
}

TEST(QualityGateWindows, ThinningTakesEveryTenthBatchPosition) {
  struct Case {
    int batch_size;
    std::size_t added;
  };
  // Positions 0, 10, 20 and so on are taken, so a batch of 11 gives two entries and one of 21
  // gives three; a short batch still gives one.
  for (const Case c : {Case{1, 1}, Case{10, 1}, Case{11, 2}, Case{20, 2}, Case{21, 3}}) {
    LiveBatch batch;
    // Sample numbers do not matter to the thinning: start at an odd one.
    for (int i = 0; i < c.batch_size; ++i)
      batch.add(7 + i, {static_cast<std::uint16_t>(i), 0, static_cast<std::uint16_t>(100 + i)});
    ASSERT_EQ(batch.thinned().size(), c.added) << "batch of " << c.batch_size;
    for (std::size_t k = 0; k < c.added; ++k) {
      EXPECT_EQ(batch.thinned()[k].vata, 10 * k);
      EXPECT_EQ(batch.thinned()[k].kapha, 100 + 10 * k);
    }
    ScriptedNgb ngb{{"111"}};
    QualityGate gate(ngb.call());
    gate.step(batch.thinned());
    EXPECT_EQ(gate.window_entries(), c.added);
  }
}

TEST(QualityGateLibrary, MissingVerdictsCountAsBadWithOneLinePerCapture) {
  struct Case {
    // Missing verdicts are filled with '0' from the right. In the last case FF, the cut-off
    // sequence E2 82 and the stray 80 are dropped, leaving 2, 3 and 4. Its literal is written in
    // pieces because a hex escape would otherwise swallow the digit after it.
    const char* answer;  // nullptr: the library answered nothing
    std::array<char32_t, 3> verdicts;
  };
  // The baseline test turns every '1' of the first window into '0', so the
  // verdicts are checked as the library gave them.
  const Case cases[] = {
      {nullptr, {U'0', U'0', U'0'}},
      {"", {U'0', U'0', U'0'}},
      {"1", {U'1', U'0', U'0'}},
      {"21", {U'2', U'1', U'0'}},
      {"\xFF\xFE", {U'0', U'0', U'0'}},
      {"\xFF" "2\xE2\x82" "3\x80" "4", {U'2', U'3', U'4'}},  // broken bytes dropped
  };
  for (const Case& c : cases) {
    QualityGate gate([&](const char*) { return c.answer; });
    ConsoleCapture console;
    const WindowReport r1 = *gate.step(entries(250, 1000));
    const WindowReport r2 = *gate.step(entries(50, 1000));
    EXPECT_EQ(r1.library_verdicts, c.verdicts) << (c.answer ? c.answer : "NULL");
    EXPECT_EQ(r2.library_verdicts, c.verdicts);
    const auto lines = console.lines();
    const auto notes = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("Signal quality library", 0) == 0; });
    // A third verdict of '0' stands for a short answer only because no complete answer in the
    // table ends in '0'. A new case such as "110" would need another test here.
    const bool short_answer = !c.answer || c.verdicts[2] == U'0';
    EXPECT_EQ(notes, short_answer ? 1 : 0) << (c.answer ? c.answer : "NULL");
  }
}

TEST(QualityGateLibrary, WithoutLibraryNothingIsRatedAndProgressStaysZero) {
  QualityGate gate{NgbCall{}};
  EXPECT_FALSE(gate.rates_windows());
  EXPECT_FALSE(gate.step(entries(1000, 5000)));
  EXPECT_EQ(gate.window_entries(), 0u) << "nothing is kept for a gate that cannot rate";
  EXPECT_EQ(gate.progress(), 0);
}

}  // namespace
}  // namespace corvana::capture
