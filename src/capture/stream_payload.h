#pragma once
// The live-stream event of one batch and the JSON form of the capture
// progress.
//
// Thread contract: pure functions.

#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/live_batch.h"

namespace corvana::capture {

inline constexpr std::string_view kStreamEvent = "/ul_datastream";

// The progress as the stream carries it: 0 and 100 as integers, the whole
// numbers between them with a zero fraction (16 is written 16.0), because
// those come out of floating-point arithmetic.
nlohmann::ordered_json progress_json(int progress);

// The same form as text, for console lines ("16.0", "0", "100").
std::string progress_text(int progress);

// {"id", "pkt", "s1", "s2", "s3", "captureprogress"}: the serial number, the
// decimal texts of the streamed samples' numbers and vata, pitta and kapha
// values, and the progress. An empty selection gives four empty arrays.
nlohmann::ordered_json stream_payload(std::string_view serno, const LiveBatch& batch, int progress);

}  // namespace corvana::capture
