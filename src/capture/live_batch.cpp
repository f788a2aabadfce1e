/*
 * Files each sample under up to two lists, by batch position and by sample number, raising the
 * position last so the first sample sits at 0.
 */
#include "capture/live_batch.h"

namespace corvana::capture {

void LiveBatch::clear() {
  taken_ = 0;
  streamed_.clear();
  thinned_.clear();
}

void LiveBatch::add(int sample_number, ChannelValues values) {
  if (taken_ % kThinStep == 0) thinned_.push_back(values);
  if (is_streamed(sample_number)) streamed_.push_back({sample_number, values});
  ++taken_;
}

}  // namespace corvana::capture
