#pragma once
// The download behind the update offer's "Download & Update" button: the
// progress window "Downloading Update" and the flow that fills it.
//
// The manifest request, the download and the signature check run on a worker
// thread, so the windows stay responsive and repaint. The worker only records
// its state (body begun, latest progress view, body complete, outcome) under
// a mutex; a timer on the main thread applies it to the widgets, so no widget
// is touched off the main thread and a fast download repaints at most at the
// timer's pace. The progress window opens once the installer request has been
// answered with a body, and is gone before the signature check starts: the
// worker waits for the main thread to close it.
// What the user sees follows the offer's steps: a failure before the download
// proper writes the "Update Error ..." console line and shows no box; a
// failure while receiving, writing or checking the installer shows "Download
// Failed"; a checked installer shows "Update Ready", is launched, and the
// program ends at once with status 0.
//
// Closing the progress window cancels the download: the window goes at once,
// the worker's request ends within about a second wherever it waits
// (connecting, stalled, mid-body, fetching the signature), no file is left
// and no box is shown; the offer is usable again once the worker is done.
//
// Thread contract: construct, press, cancel and destroy on the main thread.
// The destructor cancels a running worker and joins it, which takes at most
// about a second.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "update/update_download.h"

class QLabel;
class QProgressBar;
class QTimer;

namespace corvana::gui {

struct GuiContext;
class UpdateDialog;

// `download_window`: a child window of the update offer.
class UpdateDownloadWindow : public QWidget {
 public:
  explicit UpdateDownloadWindow(QWidget* parent);

  // A percentage fills the bar (a label past 100 keeps it full); an unknown
  // size turns the bar into a busy indicator under the byte count.
  void show_progress(const update::ProgressView& view);

  QLabel* messageLabel = nullptr;
  QProgressBar* progressBar = nullptr;
  QLabel* percentLabel = nullptr;

 protected:
  // The user closing the window cancels its download.
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class UpdateDownloadFlow;
  bool may_close_ = false;                // the flow closes it: no cancel
  std::function<void()> on_user_close_;   // set by the flow
};

class UpdateDownloadFlow {
 public:
  // Ends the process at once, without closing windows or other clean-up.
  using EndNow = std::function<void(int status)>;

  UpdateDownloadFlow(const GuiContext& context, std::unique_ptr<update::UpdateDownload> download,
                     EndNow end_now);
  ~UpdateDownloadFlow();
  UpdateDownloadFlow(const UpdateDownloadFlow&) = delete;
  UpdateDownloadFlow& operator=(const UpdateDownloadFlow&) = delete;

  // `download_update` of the offer; a press while a download runs is ignored.
  void download_update(UpdateDialog& dialog);
  // For UpdateDialog::set_download_handler; the flow must outlive the dialog's use of it.
  std::function<void(UpdateDialog&)> handler();

  // Asks a running attempt to stop; returns at once. The attempt then ends
  // as cancelled (no box) once the worker has let go, within about a second.
  void cancel();

  // Called on the main thread whenever an attempt ends and the offer stays.
  void set_on_attempt_end(std::function<void()> callback) { on_attempt_end_ = std::move(callback); }

 private:
  struct Outcome {
    std::optional<update::DownloadPlan> plan;  // set once prepare() succeeded
    std::optional<update::DownloadFailure> failure;
  };
  // What the worker hands to the main thread.
  struct Handover {
    bool body_began = false;
    std::optional<update::ProgressView> view;  // the latest one not yet shown
    bool body_done = false;                    // the worker waits for window_gone
    bool window_gone = false;                  // set by the main thread
    std::optional<Outcome> outcome;
  };

  void run(std::stop_token stop);
  void apply_handover();
  void close_download_window();
  void finish(Outcome outcome);

  const GuiContext& context_;
  std::unique_ptr<update::UpdateDownload> download_;
  EndNow end_now_;
  std::function<void()> on_attempt_end_;
  QPointer<UpdateDialog> dialog_;  // main thread only
  QTimer* poll_ = nullptr;         // main thread only; owned by receiver_
  QObject receiver_;

  std::mutex handover_mutex_;
  std::condition_variable_any window_gone_changed_;
  Handover handover_;  // guarded by handover_mutex_
  std::jthread worker_;
};

// The real EndNow: flushes standard output, then _Exit.
void end_process_now(int status);

}  // namespace corvana::gui
