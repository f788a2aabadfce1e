#pragma once
// What the update windows show, in order, for the update window tests: every
// information box (title and text) and the progress window as each appears.
// Boxes are dismissed at once, as a user's OK would.
//
// Thread contract: main thread only, except window_visible, which a check
// running on the download's worker may read.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gui/update_dialog.h"
#include "gui/update_download_window.h"

namespace corvana::gui::test {

// Notes every box and progress window as it shows; dismisses boxes at once.
class ScreenWatcher : public QObject {
 public:
  explicit ScreenWatcher(std::vector<std::string>& log) : log_(log) { qApp->installEventFilter(this); }
  ~ScreenWatcher() override { qApp->removeEventFilter(this); }

  std::vector<std::string> percent_labels;
  bool window_gone_when_box_showed = true;
  std::atomic<bool> window_visible{false};  // read by the check on the worker
  std::chrono::steady_clock::time_point window_shown_at;
  UpdateDialog* dialog = nullptr;
  std::function<void(UpdateDownloadWindow&)> on_progress;  // after each bar change
  std::function<void(const std::string& title)> on_box;     // as a box shows, before it is dismissed

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Hide && dynamic_cast<UpdateDownloadWindow*>(object)) window_visible = false;
    if (event->type() != QEvent::Show) return false;
    if (auto* box = qobject_cast<QMessageBox*>(object)) {
      log_.push_back("box " + box->windowTitle().toStdString() + "|" + box->text().toStdString());
      if (dialog && dialog->download_window) window_gone_when_box_showed = false;
      if (on_box) on_box(box->windowTitle().toStdString());
      QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
    } else if (auto* window = dynamic_cast<UpdateDownloadWindow*>(object)) {
      window_visible = true;
      window_shown_at = std::chrono::steady_clock::now();
      log_.push_back("window " + window->windowTitle().toStdString() + "|" +
                     window->messageLabel->text().toStdString() + "|" +
                     window->percentLabel->text().toStdString());
      QObject::connect(window->progressBar, &QProgressBar::valueChanged, this, [this, window] {
        percent_labels.push_back(window->percentLabel->text().toStdString());
        if (on_progress) on_progress(*window);
      });
    }
    return false;
  }

 private:
  std::vector<std::string>& log_;
};

}  // namespace corvana::gui::test
