#pragma once
// The end of a capture that ended normally: write the result file, save the
// capture in the outbox, upload it to the backend and relay the backend's
// answer as "report_response".
//
//  1. write the result file               "Data saved to nadiData.txt"
//  2. save <stem>.json and <stem>.form in the outbox (outbox/outbox.h),
//     holding the outbox lock until the capture is settled
//  3. reopen the file                      "Opening nadiData.txt"
//  4. POST the form and the capture's bytes to
//     backend_url + "/guna/v1/functions_android/file_upload_new.php",
//     streamed from the outbox copy (or nadiData.txt); from memory when
//     neither could be written, with a console line naming why
//  5. any answer, whatever its status: its body on the console, then
//     "report_response" with the body unchanged, then "after report response"
//  6. the saved copy is removed, moved to rejected/ or kept for a retry, by
//     the answer (outbox/upload_verdict.h)
//
// Failures end the stage with a console line; nothing is lost that is still
// in memory:
//  - nadiData.txt not written (or not this user's own file): "In except -
//    Could not open nadiData.txt" and the reason; the upload still goes out;
//  - request failed (no connection, time-out, cancel, other client error):
//    the client's error text; no report; the saved copy stays for a retry,
//    except after a redirect to another host, which moves it to rejected/;
//  - an answer to retry (a failed request, 5xx, 408, 429) for a capture the
//    outbox could not save: nothing sends it again, and one line says so,
//    with both reasons;
//  - an answer whose body is over the cap: its status settles the saved
//    copy; one line says so, and no report is sent;
//  - report emission failed: "In except - Could not open nadiData.txt".
//
// The time-out bounds connecting and any stretch in which no byte moves
// either way, measured by the client's own clock to a fraction of a second;
// a large capture on a slow but working link is not cut off. `cancel` (the
// controller's stop) ends the upload within about a second.
//
// Thread contract: runs on the capture worker's thread; blocks up to the
// time-out plus the emission. `emit` must be callable from that thread.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/difference_series.h"
#include "capture/upload_form.h"
#include "net/https_client.h"
#include "outbox/outbox.h"
#include "outbox/upload_request.h"
#include "outbox/upload_verdict.h"

namespace corvana::capture {

// Sends one Socket.IO event; false when it could not be sent (also when
// there is no client).
using EmitFunction = std::function<bool(std::string_view event, const nlohmann::ordered_json& payload)>;

struct EndStageRequest {
  std::string result_path;  // the controller's nadidatapath
  std::string backend_url;  // scheme://host[:port], no trailing slash
  std::string serno;        // device_id of the report
  UploadRecord record;
  std::chrono::seconds timeout{25};  // settings().upload_timeout
  const outbox::Outbox* outbox = nullptr;  // none: nothing is saved for a retry
  std::stop_token cancel;            // ends the upload (and a wait for the outbox lock)
};

enum class EndStageOutcome {
  Reported,      // uploaded and "report_response" sent
  UploadFailed,  // no answer from the backend (or a redirect to another host)
  ReportFailed,  // uploaded, but the report could not be sent
  NotReported,   // answered, but its body is over the cap: nothing to relay
};

struct EndStageResult {
  EndStageOutcome outcome = EndStageOutcome::UploadFailed;
  outbox::UploadVerdict verdict = outbox::UploadVerdict::Retry;  // of the upload's answer
  bool file_written = false;                     // nadiData.txt
  bool saved = false;                            // the outbox copy
  // The folder that keeps a refused capture: the outbox's folder of refused
  // captures, or the outbox itself when the move there failed; empty when
  // the capture was never saved.
  std::string refused_kept_in;
};

EndStageResult run_end_stage(const DifferenceSeries& series, const EndStageRequest& request,
                             const net::HttpsClient& client, const EmitFunction& emit);

}  // namespace corvana::capture
