/*
 * Follows samples from a batch to the streamed event and into the difference series. LiveBatch
 * picks the samples to stream, stream_payload() turns them into the event, and CaptureRun joins
 * both with the series and the quality gate. A batch is begun, filled, streamed and then rated;
 * begin_batch() empties the batch but leaves the series and the progress standing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture/capture_run.h"
#include "capture/live_batch.h"
#include "capture/ngb_library.h"
#include "capture/stream_payload.h"
#include "gate_support.h"
#include "support/console_capture.h"

namespace corvana::capture {
namespace {

TEST(LiveStream, SelectsSampleNumbersThatAreMultiplesOfTen) {
  LiveBatch batch;
  // 131070 lies beyond 16 bits and 20 comes after it, so neither the number's width nor its order
  // may affect the choice. The value for -1 is fixed at 1 because a negative remainder would wrap
  // in the cast.
  for (int n : {-1, 0, 5, 10, 11, 131070, 20}) batch.add(n, {static_cast<std::uint16_t>(n < 0 ? 1 : n % 16384), 2, 3});
  std::vector<int> selected;
  for (const auto& s : batch.streamed()) selected.push_back(s.sample_number);
  EXPECT_EQ(selected, (std::vector<int>{0, 10, 131070, 20}));
  EXPECT_EQ(batch.size(), 7u);
}

TEST(LiveStream, PayloadHasTheMembersInOrderAsDecimalTexts) {
  LiveBatch batch;
  batch.add(9, {1, 2, 3});
  batch.add(10, {16383, 0, 42});
  batch.add(20, {7, 8, 9});
  // A progress of 16 is written as 16.0, whereas 0 and 100 in the next test appear as bare
  // integers; comparing the text pins this down.
  EXPECT_EQ(stream_payload("QX0014567656729", batch, 16).dump(),
            R"({"id":"QX0014567656729","pkt":["10","20"],"s1":["16383","7"],"s2":["0","8"],)"
            R"("s3":["42","9"],"captureprogress":16.0})");
}

TEST(LiveStream, BatchWithNothingSelectedStillMakesAnEvent) {
  LiveBatch batch;
  batch.add(1, {1, 2, 3});
  batch.add(2, {1, 2, 3});
  EXPECT_EQ(stream_payload("ZV1", batch, 0).dump(),
            R"({"id":"ZV1","pkt":[],"s1":[],"s2":[],"s3":[],"captureprogress":0})");
  batch.clear();
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(stream_payload("ZV1", batch, 100).dump(),
            R"({"id":"ZV1","pkt":[],"s1":[],"s2":[],"s3":[],"captureprogress":100})");
}

TEST(DifferenceSeriesTest, CarriesThePreviousValueAcrossBatches) {
  CaptureRun run{NgbCall{}};
  run.begin_batch();
  run.take(0, {100, 0, 16383});
  run.begin_batch();
  // The first sample of the second batch gives 103 - 100 = 3, not 103.
  run.take(1, {103, 16383, 0});
  run.take(7, {98, 0, 16383});  // sample numbers play no part
  const auto& s = run.series();
  EXPECT_EQ(std::vector<int>(s.vata().begin(), s.vata().end()), (std::vector<int>{100, 3, -5}));
  EXPECT_EQ(std::vector<int>(s.pitta().begin(), s.pitta().end()), (std::vector<int>{0, 16383, -16383}));
  EXPECT_EQ(std::vector<int>(s.kapha().begin(), s.kapha().end()), (std::vector<int>{16383, -16383, 16383}));
  EXPECT_EQ(run.batch().size(), 2u) << "a batch holds only its own samples";
}

TEST(DifferenceSeriesTest, ClearStartsAFreshCapture) {
  DifferenceSeries s;
  s.append({500, 500, 500});
  s.clear();
  s.append({100, 0, 0});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.vata().front(), 100) << "the first sample is compared with 0 again";
}

TEST(DifferenceSeriesTest, LongCaptureKeepsEveryEntryAcrossStorageBlocks) {
  DifferenceSeries s;
  // Three full blocks and five more entries, so the series crosses three block borders.
  const std::size_t n = 3 * Int16Column::kBlockEntries + 5;
  for (std::size_t i = 0; i < n; ++i) s.append({static_cast<std::uint16_t>(i % 16384), 0, 0});
  ASSERT_EQ(s.size(), n);
  std::size_t i = 0;
  for (std::int16_t e : s.vata()) {
    // The input climbs by 1 and falls from 16383 to 0 at every multiple of 16384, which gives
    // -16383 there.
    const int expected = i == 0 ? 0 : (i % 16384 == 0 ? -16383 : 1);
    ASSERT_EQ(e, expected) << "entry " << i;
    ++i;
  }
  EXPECT_EQ(i, n);
  // Holds only while the block size is a multiple of 16384.
  EXPECT_EQ(s.vata()[Int16Column::kBlockEntries], -16383) << "a block starts where the values wrap";
  EXPECT_EQ(s.vata()[Int16Column::kBlockEntries + 1], 1);
}

TEST(CaptureRunTest, AWindowsProgressTravelsWithTheNextBatch) {
  // '2' counts as good without the baseline test, so the first window gives 3.
  CaptureRun run([](const char*) { return "222"; });
  corvana::test::ConsoleCapture console;
  run.begin_batch();
  for (int i = 0; i < 2500; ++i) run.take(i, {static_cast<std::uint16_t>(i % 300), 5, 6});
  EXPECT_EQ(run.stream_payload("QX1")["captureprogress"].dump(), "0");
  // Of the numbers 0 to 2499, every tenth is streamed: 250.
  EXPECT_EQ(run.stream_payload("QX1")["pkt"].size(), 250u);
  // Rating comes after streaming, so its result shows first in the event of the following batch.
  ASSERT_TRUE(run.rate_batch());
  run.begin_batch();
  run.take(2500, {1, 2, 3});
  EXPECT_EQ(run.stream_payload("QX1")["captureprogress"].dump(), "3.0");
}

TEST(CaptureRunTest, WithoutLibraryStreamsAndKeepsTheSeries) {
  const NgbFunction missing = nullptr;  // what a failed bind_ngb holds
  CaptureRun run(missing);
  EXPECT_FALSE(run.gate().rates_windows());
  run.begin_batch();
  for (int i = 0; i < 3000; ++i) run.take(i, {static_cast<std::uint16_t>(i % 500), 1, 2});
  // 3000 samples are more than the 2500 that gave a rating above, so it is the null function that
  // prevents one here.
  EXPECT_FALSE(run.rate_batch());
  EXPECT_EQ(run.stream_payload("QX1")["captureprogress"].dump(), "0");
  EXPECT_EQ(run.series().size(), 3000u);
}

}  // namespace
}  // namespace corvana::capture
