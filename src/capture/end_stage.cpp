#include "capture/end_stage.h"

#include <fstream>
#include <optional>

#include "capture/result_file.h"
#include "json/utf8_text.h"
#include "platform/console.h"

namespace corvana::capture {
namespace {

constexpr std::string_view kFileFailure = "In except - Could not open nadiData.txt";

}  // namespace

EndStageResult run_end_stage(const DifferenceSeries& series, const EndStageRequest& request,
                             const net::HttpsClient& client, const EmitFunction& emit) {
  using namespace outbox;
  EndStageResult result;
  // The one writer of the capture's bytes, for the result file and for the
  // outbox's copy alike: streamed, never built whole.
  const FileContent result_bytes = [&series](FileSink& sink) {
    write_result_text(sink, series);
    return true;
  };
  std::optional<std::string> file_failure = write_private_file(request.result_path, result_bytes);
  if (file_failure) {
    console_line(kFileFailure);
    console_line(*file_failure);
  } else {
    console_line("Data saved to nadiData.txt");
  }

  // Held until the saved copy is settled, so no retry (of this linker or
  // another) sends it at the same time.
  const net::FormFields fields = upload_fields(request.record);
  OutboxLock outbox_lock;
  std::optional<SavedCapture> saved;
  std::string save_failure = "no outbox";
  if (request.outbox != nullptr) {
    outbox_lock = request.outbox->lock(request.cancel);
    Outbox::Saved s = request.outbox->save(result_bytes, fields, request.serno);
    saved = std::move(s.capture);
    save_failure = std::move(s.failure);
    if (!saved) console_line("The capture could not be saved for a later upload: " + save_failure);
  }
  result.file_written = !file_failure;
  result.saved = saved.has_value();

  // Held open for the whole exchange, so the file that was written is the
  // one being sent; closed on every way out of this function.
  std::ifstream reopened;
  if (!file_failure) {
    console_line("Opening nadiData.txt");
    reopened.open(request.result_path, std::ios::binary);
    if (!reopened) {
      console_line(kFileFailure);
      file_failure = "cannot reopen " + request.result_path;
    }
  }

  std::string source_path;
  std::optional<std::string> content;
  if (saved) {
    source_path = saved->json_path;
  } else if (!file_failure) {
    source_path = request.result_path;
  } else {
    console_line("Uploading the capture from memory: " + *file_failure + "; " + save_failure);
    content = result_text(series);
  }

  const UploadTarget target{request.backend_url, request.timeout};
  const net::HttpResult answer = send_capture(client, target, fields, source_path, std::move(content), request.cancel);
  result.verdict = judge_upload(answer);
  const auto settle = [&] {
    // What still holds an unsaved capture, for the lines below.
    const std::string file_keeps_it = result.file_written ? "; nadiData.txt keeps it until the next capture" : "";
    if (saved) {
      const bool settled = settle_saved(*request.outbox, saved->stem, request.record.medical_id, result.verdict, answer);
      if (result.verdict == UploadVerdict::Rejected)
        result.refused_kept_in = settled ? request.outbox->rejected_dir() : request.outbox->dir();
    } else if (result.verdict == UploadVerdict::Rejected) {
      console_line("Capture " + request.record.medical_id + " was refused by the backend and is not kept (not saved: " +
                   save_failure + ")" + file_keeps_it);
    } else if (result.verdict == UploadVerdict::Retry) {
      // Nothing will send it again: the one line that says so, and why.
      console_line("Capture " + request.record.medical_id +
                   " could not be saved or uploaded and will not be sent again (not saved: " + save_failure +
                   "; not uploaded: " + upload_failure(answer) + ")" + file_keeps_it);
    }
  };
  if (answered_over_cap(answer)) {
    console_line(over_cap_line(request.record.medical_id, answer));
    settle();
    result.outcome = EndStageOutcome::NotReported;
    return result;
  }
  if (answer.network_failure()) {
    console_line(answer.error_text.empty() ? "upload failed" : answer.error_text);
    settle();  // a refused redirect is settled for good; anything else stays for a retry
    result.outcome = EndStageOutcome::UploadFailed;
    return result;
  }

  const std::string body = json::utf8_with_replacement(answer.body);
  console_line(body);
  bool sent = false;
  try {
    sent = emit && emit(kReportEvent, report_payload(body, request.serno, request.record.medical_id));
  } catch (...) {
    sent = false;  // an emitter must not end the worker thread
  }
  if (!sent) {
    console_line(kFileFailure);
    settle();
    result.outcome = EndStageOutcome::ReportFailed;
    return result;
  }
  console_line("after report response");
  settle();
  result.outcome = EndStageOutcome::Reported;
  return result;
}

}  // namespace corvana::capture
