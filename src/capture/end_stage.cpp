#include "capture/end_stage.h"

#include <fstream>

#include "capture/result_file.h"
#include "capture/utf8.h"
#include "platform/console.h"

namespace corvana::capture {
namespace {

constexpr std::string_view kFileFailure = "In except - Could not open nadiData.txt";

}  // namespace

net::HttpLimits upload_limits(std::chrono::seconds timeout) {
  net::HttpLimits limits;
  limits.connect = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  limits.stall = net::StallLimit{1, timeout};
  return limits;
}

EndStageOutcome run_end_stage(const DifferenceSeries& series, const EndStageRequest& request,
                              const net::HttpsClient& client, const EmitFunction& emit) {
  if (auto failure = write_result_file(request.result_path, series)) {
    console_line(kFileFailure);
    console_line(*failure);
    return EndStageOutcome::FileFailed;
  }
  console_line("Data saved to nadiData.txt");

  console_line("Opening nadiData.txt");
  // Held open for the whole exchange, so the file that was written is the
  // one being sent; closed on every way out of this function.
  std::ifstream reopened(request.result_path, std::ios::binary);
  if (!reopened) {
    console_line(kFileFailure);
    return EndStageOutcome::FileFailed;
  }

  net::FilePart file;
  file.field = std::string(kUploadFileField);
  file.file_name = std::string(kResultFileName);
  file.path = request.result_path;
  net::HttpLimits limits = upload_limits(request.timeout);
  limits.cancel = request.cancel;
  const net::HttpResult answer = client.post_multipart(request.backend_url + std::string(kUploadPath),
                                                       upload_fields(request.record), file, limits);
  if (answer.network_failure()) {
    console_line(answer.error_text.empty() ? "upload failed" : answer.error_text);
    return EndStageOutcome::UploadFailed;
  }

  const std::string body = utf8_with_replacement(answer.body);
  console_line(body);
  bool sent = false;
  try {
    sent = emit && emit(kReportEvent, report_payload(body, request.serno, request.record.medical_id));
  } catch (...) {
    sent = false;  // an emitter must not end the worker thread
  }
  if (!sent) {
    console_line(kFileFailure);
    return EndStageOutcome::ReportFailed;
  }
  console_line("after report response");
  return EndStageOutcome::Reported;
}

}  // namespace corvana::capture
