#pragma once
// One capture's processing state, as the capture worker drives it batch by
// batch:
//
//   CaptureRun run(ngb);                    // fresh series, batch and gate
//   run.begin_batch();
//   for each record taken:  run.take(sample_number, {vata, pitta, kapha});
//   emit("/ul_datastream", run.stream_payload(serno));   // progress of earlier batches
//   run.rate_batch();                       // may set a new progress
//   ...
//   run_end_stage(run.series(), ...);       // after a normal end
//
// Thread contract: not synchronised; owned by the capture worker.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/difference_series.h"
#include "capture/live_batch.h"
#include "capture/quality_gate.h"

namespace corvana::capture {

class CaptureRun {
 public:
  // An empty `ngb` (a null NgbFunction converts to one): the library is
  // unavailable; the capture streams and is kept all the same, with the
  // progress staying 0.
  explicit CaptureRun(NgbCall ngb) : gate_(std::move(ngb)) {}

  void begin_batch() { batch_.clear(); }

  void take(int sample_number, ChannelValues values) {
    batch_.add(sample_number, values);
    series_.append(values);
  }

  nlohmann::ordered_json stream_payload(std::string_view serno) const;

  // The quality gate's step for the batch in hand.
  std::optional<WindowReport> rate_batch() { return gate_.step(batch_.thinned()); }

  int progress() const { return gate_.progress(); }
  const LiveBatch& batch() const { return batch_; }
  const DifferenceSeries& series() const { return series_; }
  const QualityGate& gate() const { return gate_; }

 private:
  DifferenceSeries series_;
  LiveBatch batch_;
  QualityGate gate_;
};

}  // namespace corvana::capture
