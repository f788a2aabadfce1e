/*
 * Runs one update download at a time and shows it in a small progress window. download_update
 * starts the worker in run, which leaves its state in handover_; the poll timer calls
 * apply_handover to move that state into the widgets, and an outcome found there leads to finish.
 * Before the installer is checked, the worker also sleeps until the main thread reports the window
 * gone. Cancelling travels the other way, through the worker's stop token.
 */
#include "gui/update_download_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "gui/gui_context.h"
#include "gui/info_box.h"
#include "gui/update_dialog.h"
#include "platform/console.h"

namespace corvana::gui {

UpdateDownloadWindow::UpdateDownloadWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle("Downloading Update");
  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);

  messageLabel = new QLabel("Downloading update...", this);
  messageLabel->setContentsMargins(0, 10, 0, 10);
  column->addWidget(messageLabel);

  auto* frame = new QFrame(this);
  frame->setContentsMargins(0, 20, 0, 20);
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  progressBar = new QProgressBar(frame);
  progressBar->setOrientation(Qt::Horizontal);
  progressBar->setRange(0, 100);
  progressBar->setValue(0);
  progressBar->setTextVisible(false);  // the label over it shows the number
  progressBar->setFixedWidth(500);
  grid->addWidget(progressBar, 0, 0);
  percentLabel = new QLabel("0%", frame);
  percentLabel->setObjectName("percentLabel");
  percentLabel->setStyleSheet("background: white; color: black;");
  // Same cell, added later: the percentage sits over the bar.
  grid->addWidget(percentLabel, 0, 0, Qt::AlignCenter);
  column->addWidget(frame);
}

void UpdateDownloadWindow::show_progress(const update::ProgressView& view) {
  // The label first: whoever watches the bar then reads a matching label.
  percentLabel->setText(QString::fromStdString(view.label));
  if (view.bar) {
    // A maximum of 0 marks the busy state set below, so the percentage range has to come back
    // before a value can be set.
    if (progressBar->maximum() == 0) progressBar->setRange(0, 100);
    progressBar->setValue(*view.bar);
  } else if (progressBar->maximum() != 0) {
    progressBar->setRange(0, 0);
  }
}

void UpdateDownloadWindow::closeEvent(QCloseEvent* event) {
  // The window goes at once; the flow tidies up when the worker has ended.
  if (!may_close_ && on_user_close_) on_user_close_();
  // Accepting only hides the window. download_window keeps pointing to it until
  // close_download_window clears it, so apply_handover opens no second one.
  event->accept();
}

namespace {
// How often the main thread picks up the worker's state while a download runs.
constexpr int kHandoverIntervalMs = 50;
}  // namespace

UpdateDownloadFlow::UpdateDownloadFlow(const GuiContext& context,
                                       std::unique_ptr<update::UpdateDownload> download,
                                       EndNow end_now)
    : context_(context), download_(std::move(download)), end_now_(std::move(end_now)) {
  poll_ = new QTimer(&receiver_);
  poll_->setInterval(kHandoverIntervalMs);
  QObject::connect(poll_, &QTimer::timeout, &receiver_, [this] { apply_handover(); });
}

UpdateDownloadFlow::~UpdateDownloadFlow() {
  // The request notices the stop within about a second, even when stalled.
  if (worker_.joinable()) {
    worker_.request_stop();
    // The stop request must come first: a worker asleep in before_check waits for the main thread,
    // which is blocked here, and only the stop token can release it.
    worker_.join();
  }
}

void UpdateDownloadFlow::cancel() {
  // The poll timer keeps running, because the cancelled attempt still ends through its outcome and
  // finish.
  if (worker_.joinable()) worker_.request_stop();
}

std::function<void(UpdateDialog&)> UpdateDownloadFlow::handler() {
  return [this](UpdateDialog& dialog) { download_update(dialog); };
}

void UpdateDownloadFlow::download_update(UpdateDialog& dialog) {
  if (dialog.download_in_progress) return;
  dialog.user_wants_to_update = true;
  dialog.download_in_progress = true;
  dialog_ = &dialog;
  // A previous attempt's worker handed over its outcome already; it is over.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(handover_mutex_);
    // Reset only after the join, so the old worker cannot write into the new attempt. This also
    // clears window_gone, which would otherwise let the next before_check pass without waiting.
    handover_ = {};
  }
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  poll_->start();
}

void UpdateDownloadFlow::run(std::stop_token stop) {
  Outcome outcome;
  const update::PlanOutcome planned = download_->prepare(stop);
  // A missing plan counts as cancelled once a stop was requested, whatever error prepare gave. If
  // a plan arrived despite the stop, download is still called, with the same token.
  if (!planned.plan && stop.stop_requested()) {
    outcome.failure = update::cancelled_download();
  } else if (!planned.plan) {
    outcome.failure = update::DownloadFailure{update::FailureStage::Request, planned.error};
  } else {
    outcome.plan = planned.plan;
    update::DownloadObserver observer;
    observer.body_begins = [this] {
      std::lock_guard lock(handover_mutex_);
      handover_.body_began = true;
    };
    observer.progress = [this](const update::ProgressView& view) {
      std::lock_guard lock(handover_mutex_);
      // Replaces a view not yet shown: if 10%, 11% and 12% arrive between two ticks, only 12%
      // reaches the bar.
      handover_.view = view;
    };
    observer.before_check = [this, stop] {
      std::unique_lock lock(handover_mutex_);
      handover_.body_done = true;
      // Returns on window_gone or on a stop request. The lock is released while waiting, so
      // apply_handover can take it to set the flag.
      window_gone_changed_.wait(lock, stop, [this] { return handover_.window_gone; });
    };
    outcome.failure = download_->download(*planned.plan, observer, stop);
  }
  std::lock_guard lock(handover_mutex_);
  handover_.outcome = std::move(outcome);
}

void UpdateDownloadFlow::apply_handover() {
  Handover taken;
  {
    // Held only while copying, so the worker's reports never wait for the widget work below.
    std::lock_guard lock(handover_mutex_);
    taken.body_began = std::exchange(handover_.body_began, false);
    taken.view = std::exchange(handover_.view, std::nullopt);
    // body_done is not reset here, so window_gone masks it: the first tick reads true, and ticks
    // after the flag is set below read false.
    taken.body_done = handover_.body_done && !handover_.window_gone;
    taken.outcome = std::exchange(handover_.outcome, std::nullopt);
  }
  if (dialog_) {
    // A fast download can deliver body_began, a view and body_done in one tick; this order then
    // opens, fills and closes the window.
    if (taken.body_began && !dialog_->download_window) {
      auto* window = new UpdateDownloadWindow(dialog_);
      window->on_user_close_ = [this] { cancel(); };
      dialog_->download_window = window;
      window->show();
    }
    if (taken.view) {
      if (auto* window = dynamic_cast<UpdateDownloadWindow*>(dialog_->download_window.data()))
        window->show_progress(*taken.view);
    }
    if (taken.body_done) close_download_window();
  }
  // Done even when the offer no longer exists, since the worker would otherwise sleep until a stop
  // request.
  if (taken.body_done) {
    std::lock_guard lock(handover_mutex_);
    handover_.window_gone = true;
    window_gone_changed_.notify_all();
  }
  if (taken.outcome) finish(std::move(*taken.outcome));
}

// Called before the check and again from finish; the second call finds download_window null and
// does nothing.
void UpdateDownloadFlow::close_download_window() {
  if (!dialog_) return;
  if (auto* window = dynamic_cast<UpdateDownloadWindow*>(dialog_->download_window.data())) {
    // Must precede close(), which runs closeEvent at once; without it the flow would cancel its
    // own download.
    window->may_close_ = true;
    window->close();
    window->deleteLater();
  }
  // deleteLater leaves the object alive for now, so the pointer is cleared by hand to let the next
  // attempt open a fresh window.
  dialog_->download_window = nullptr;
}

void UpdateDownloadFlow::finish(Outcome outcome) {
  poll_->stop();
  // The worker's last act was to hand over the outcome.
  if (worker_.joinable()) worker_.join();
  // A close that came after the worker had finished still counts: the user
  // asked for nothing to be installed, so the checked installer goes too.
  if (!outcome.failure && worker_.get_stop_source().stop_requested()) {
    if (outcome.plan) {
      // With an error code, remove does not throw, and a file that cannot be removed still leaves
      // the attempt cancelled.
      std::error_code ignored;
      std::filesystem::remove(outcome.plan->target_path, ignored);
    }
    outcome.failure = update::cancelled_download();
  }
  QPointer<UpdateDialog> dialog = dialog_;
  // Without an offer the attempt ends here: no box, no launch and no on_attempt_end_ call.
  if (!dialog) return;
  close_download_window();
  dialog->download_in_progress = false;

  if (outcome.failure) {
    if (outcome.failure->stage == update::FailureStage::Cancelled) {
      // The user closed the window on purpose: no box.
      console_line("Update download cancelled");
    } else if (outcome.failure->stage == update::FailureStage::Request) {
      console_line(update::update_error_line(outcome.failure->text));
    } else {
      console_line("Update download failed: " + outcome.failure->text);
      show_information(context_, dialog, "Download Failed",
                       "Error encountered while downloading the update");
    }
    if (on_attempt_end_) on_attempt_end_();
    return;
  }

  // The plan is set here, because run records a failure whenever prepare gives none.
  show_information(context_, dialog, "Update Ready", "The update will now be installed.");
  // Checked again right before the launch: the box may have stood for long.
  const update::SpawnResult launched = download_->launch(*outcome.plan);
  if (!launched.started) {
    console_line(update::update_error_line("the installer could not be started: " + launched.error));
    if (on_attempt_end_) on_attempt_end_();
    return;
  }
  end_now_(0);
}

void end_process_now(int status) {
  // _Exit runs no destructors or atexit handlers and need not flush buffered output, so all output
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvana::gui
