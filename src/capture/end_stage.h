#pragma once
// The end of a capture that ended normally: write the result file, upload it
// to the backend and relay the backend's answer as "report_response".
//
//  1. write the result file               "Data saved to nadiData.txt"
//  2. reopen it for reading                "Opening nadiData.txt"
//  3. POST the form and the file, streamed from disk, to
//     backend_url + "/guna/v1/functions_android/file_upload_new.php"
//  4. any answer, whatever its status: its body on the console, then
//     "report_response" with the body unchanged, then "after report response"
//
// Failures end the stage with a console line and nothing is retried:
//  - file not created, written or reopened: "In except - Could not open
//    nadiData.txt"; no upload, no report;
//  - request failed (no connection, time-out, other client error): the
//    client's error text; no report; the file stays on disk;
//  - report emission failed: "In except - Could not open nadiData.txt".
//
// The time-out bounds connecting and any stretch in which no byte moves, so a
// large capture on a slow but working link is not cut off, while a silent
// backend ends the stage. The HTTP client judges "no byte moves" by its
// transfer-speed average, so a silent backend is given up a few seconds
// after `timeout` has passed.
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
  // A stop request ends the upload early (the program is closing); the
  // stage then ends as UploadFailed and reports nothing.
  std::stop_token cancel;
};

enum class EndStageOutcome {
  Reported,      // uploaded and "report_response" sent
  FileFailed,    // nothing uploaded
  UploadFailed,  // no answer from the backend
  ReportFailed,  // uploaded, but the report could not be sent
};

// The request's limits for `timeout` (see above).
net::HttpLimits upload_limits(std::chrono::seconds timeout);

EndStageOutcome run_end_stage(const DifferenceSeries& series, const EndStageRequest& request,
                              const net::HttpsClient& client, const EmitFunction& emit);

}  // namespace corvana::capture
