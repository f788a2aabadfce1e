// The capture worker: the body `run` of the controller's worker thread.
//
// It takes the reader's samples off `dataqueue` in batches, extends the three
// difference series, sends one "/ul_datastream" event per batch and feeds the
// quality gate; when its stop flag `flg_datareader` is set it runs the end
// stage (result file, upload, "report_response") for a capture that ended
// normally, empties the queue and resets the capture flags.

#include <string>
#include <utility>
#include <vector>

#include "capture/capture_run.h"
#include "capture/end_stage.h"
#include "capture/ngb_library.h"
#include "capture/stream_payload.h"
#include "capture/upload_form.h"
#include "platform/console.h"
#include "platform/thread_name.h"
#include "session/faceless.h"
#include "session/session_texts.h"

namespace corvana::session {
namespace {

// Upper bound of one batch. The worker takes what is queued at the start of
// the batch; the bound only keeps one batch from holding an absurd backlog.
constexpr std::size_t kMaxBatch = 1 << 16;

}  // namespace

bool Faceless::emit_live(Client* client, const nlohmann::ordered_json& payload, std::string& error) {
  if (!client) {
    error = "no socket client";
    return false;
  }
  if (!client->emit(std::string(capture::kStreamEvent), payload)) {
    error = client->connected() ? "the event could not be sent" : "the socket client is not connected";
    return false;
  }
  return true;
}

void Faceless::run(Client* client, std::stop_token stop, CaptureNumber number) {
  set_current_thread_name("capture-worker");
  console_line("Faceless Thread Launched");

  // A missing library costs the quality rating, never the capture: the
  // samples still stream and the result is still uploaded, at progress 0.
  capture::NgbBinding binding = capture::bind_ngb(settings_.ngb_library);
  if (!binding) {
    console_line("Signal quality library not loaded: " + binding.failure);
    post_status(std::string(text::kQualityUnavailable) + binding.failure);
  }
  capture::CaptureRun capture_run(binding ? capture::NgbCall(binding.ngb) : capture::NgbCall());
  std::vector<PulseSample> samples;
  // The window's capture line: the record and the progress last streamed,
  // posted only when the progress changes.
  const std::optional<nlohmann::ordered_json> shown_record = record().medical_id;
  const std::string record_text =
      shown_record ? capture::identifier_text(nlohmann::json(*shown_record)) : std::string();
  std::optional<int> shown_progress;

  while (!flg_datareader) {
    if (dataqueue.empty()) {
      // Blocks instead of spinning; the short time-out bounds how late a
      // stop is seen while nothing arrives.
      dataqueue.wait_for_data(kEmptyQueueWait);
      continue;
    }
    capture_run.begin_batch();
    samples.clear();
    // What is queued now; a queue emptied under us just ends the batch early.
    dataqueue.take_up_to(std::min(dataqueue.size(), kMaxBatch), samples);
    for (const PulseSample& s : samples) capture_run.take(s.sample, {s.vata, s.pitta, s.kapha});

    std::string error;
    if (emit_live(client, capture_run.stream_payload(serno()), error)) {
      if (shown_progress != capture_run.progress()) {
        shown_progress = capture_run.progress();
        ui_.post(UiCommand{std::string(ui::kShowCaptureProgress),
                           {record_text, capture::progress_text(*shown_progress)}});
      }
      std::unique_lock lock(pause_mutex_);
      pause_cv_.wait_for(lock, kBatchPause, [this] { return flg_datareader.load(); });
    } else {
      console_line("error in sending data to the ul_datastream event");
      console_line(error);
      nadicaptureaborted = true;
      flg_datareader = true;
      callclientdisconnected = true;
      // The reader is stopped here, so the capture ends visibly at once;
      // the rest (joining this thread, the device mark) is the session
      // thread's, posted rather than waited for.
      listener.stopNadiCapture();
      listener.join();
      listener.isdeviceconnected = false;
      post_command([this, number] { after_stream_failure(number); });
    }

    capture_run.rate_batch();
  }

  // The window's line of how the capture ended: not once a teardown began
  // (the window may be gone).
  const auto outcome = [&](std::string_view name, std::vector<std::string> args) {
    if (!stop.stop_requested()) ui_.post(UiCommand{std::string(name), std::move(args)});
  };
  // A capture the teardown (closing, "No", a signal) ends is marked aborted
  // before its stop flag is set, so it is never written or uploaded. One
  // whose normal end came first is kept even when a teardown follows at
  // once: it is written and saved, and only its upload is cancelled (the
  // stop token), so it goes out after the next login.
  if (nadicapturetriggered && !nadicaptureaborted) {
    outcome(ui::kShowCaptureUploading, {record_text});
    const RecordIds ids = record();
    auto text = [](const std::optional<nlohmann::ordered_json>& v) {
      return v ? capture::identifier_text(nlohmann::json(*v)) : std::string();
    };
    capture::EndStageRequest request;
    request.result_path = nadidatapath;
    request.backend_url = settings_.backend_url;
    request.serno = serno();
    request.record.doctor_id = text(ids.doctor_id);
    request.record.auth_token = text(ids.auth_token);
    request.record.patient_id = text(ids.patient_id);
    request.record.medical_id = text(ids.medical_id);
    request.record.clinic_id = text(ids.clinic_id);
    request.timeout = settings_.upload_timeout;
    request.cancel = stop;
    request.outbox = &outbox_;
    const capture::EndStageResult result =
        capture::run_end_stage(capture_run.series(), request, http_,
                               [client](std::string_view event, const nlohmann::ordered_json& payload) {
                                 return client && client->emit(std::string(event), payload);
                               });
    if (result.saved) {
      uploader_.after_first_attempt(result.verdict);
      // Not once a teardown began: the window may be gone.
      if (result.verdict == outbox::UploadVerdict::Retry && !stop.stop_requested())
        post_outbox_count(uploader_.waiting());
    }
    switch (result.verdict) {
      case outbox::UploadVerdict::Delivered:
        outcome(ui::kShowCaptureUploaded, {record_text, ui::time_arg(std::chrono::system_clock::now())});
        break;
      case outbox::UploadVerdict::Rejected:
        if (!result.refused_kept_in.empty())
          outcome(ui::kShowCaptureRefused, {record_text, result.refused_kept_in});
        else
          outcome(ui::kShowCaptureRefusedUnkept, {record_text});
        break;
      case outbox::UploadVerdict::Retry:
        if (!result.saved) {
          // Nothing keeps it for a retry: the window must not let it vanish
          // in silence (the console says why).
          outcome(ui::kShowCaptureLost, {record_text});
        } else if (const auto next = uploader_.next_try()) {
          outcome(ui::kShowCaptureSaved, {record_text, ui::time_arg(*next)});
        }
        break;
    }
  } else if (nadicapturetriggered || nadicaptureaborted) {
    outcome(ui::kShowCaptureAborted, {record_text});
  }

  post(ui::kClearCaptureProgress);
  dataqueue.discard_all();
  flg_datareader = false;
  nadicapturetriggered = false;
  nadicaptureaborted = false;
  worker_active_ = false;
  uploader_.release();
  // Last, so whoever reads this line finds the capture's flags clear.
  console_line("Faceless Thread Killed");
}

}  // namespace corvana::session
