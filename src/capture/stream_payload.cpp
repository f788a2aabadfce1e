/*
 * Builds the JSON event for one batch of streamed samples, with the clamped progress as its last
 * key. The text form is a dump of the same JSON value, so console and stream agree.
 */
#include "capture/stream_payload.h"

#include "capture/decimal_text.h"

namespace corvana::capture {

nlohmann::ordered_json progress_json(int progress) {
  // Out-of-range input is clamped: -5 gives 0 and 120 gives 100.
  if (progress <= 0) return 0;
  if (progress >= 100) return 100;
  return static_cast<double>(progress);
}

std::string progress_text(int progress) { return progress_json(progress).dump(); }

nlohmann::ordered_json stream_payload(std::string_view serno, const LiveBatch& batch, int progress) {
  auto pkt = nlohmann::ordered_json::array();
  auto s1 = nlohmann::ordered_json::array();
  auto s2 = nlohmann::ordered_json::array();
  auto s3 = nlohmann::ordered_json::array();
  // One pass fills all four arrays, so equal indexes belong to the same sample.
  for (const StreamedSample& sample : batch.streamed()) {
    pkt.push_back(decimal_text(sample.sample_number));
    s1.push_back(decimal_text(sample.values.vata));
    s2.push_back(decimal_text(sample.values.pitta));
    s3.push_back(decimal_text(sample.values.kapha));
  }
  nlohmann::ordered_json payload;
  payload["id"] = std::string(serno);
  payload["pkt"] = std::move(pkt);
  payload["s1"] = std::move(s1);
  payload["s2"] = std::move(s2);
  payload["s3"] = std::move(s3);
  payload["captureprogress"] = progress_json(progress);
  return payload;
}

}  // namespace corvana::capture
