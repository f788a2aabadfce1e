#pragma once
// One batch of the capture worker: the samples taken from the data queue in
// one pass, reduced to what leaves the batch:
//  - the stream selection: samples whose sample number is a multiple of 10
//    (0 included), for the live "/ul_datastream" event; it goes by sample
//    number, so it does not depend on where a batch starts;
//  - the thinning for the quality gate: the values at batch positions 0, 10,
//    20 ...; positions restart with every batch, so a batch of n samples
//    gives ceil(n / 10) values.
// Values stay integers here; their decimal texts are made only for the event.
//
// Thread contract: not synchronised; owned by the capture worker.

#include <cstddef>
#include <vector>

#include "capture/difference_series.h"

namespace corvana::capture {

struct StreamedSample {
  int sample_number = 0;
  ChannelValues values;
};

class LiveBatch {
 public:
  static constexpr int kStreamStep = 10;  // sample numbers that are multiples of this go live
  static constexpr int kThinStep = 10;    // every tenth batch position goes to the gate

  // Starts a new batch; keeps the lists' capacity for the next one.
  void clear();

  void add(int sample_number, ChannelValues values);

  // Samples taken into this batch.
  std::size_t size() const { return taken_; }

  const std::vector<StreamedSample>& streamed() const { return streamed_; }
  const std::vector<ChannelValues>& thinned() const { return thinned_; }

  static bool is_streamed(int sample_number) { return sample_number % kStreamStep == 0; }

 private:
  std::size_t taken_ = 0;
  std::vector<StreamedSample> streamed_;
  std::vector<ChannelValues> thinned_;
};

}  // namespace corvana::capture
