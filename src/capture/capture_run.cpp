/*
 * Combines the batch in hand with the gate's latest progress into one payload.
 */
#include "capture/capture_run.h"

#include "capture/stream_payload.h"

namespace corvana::capture {

nlohmann::ordered_json CaptureRun::stream_payload(std::string_view serno) const {
  return capture::stream_payload(serno, batch_, gate_.progress());
}

}  // namespace corvana::capture
