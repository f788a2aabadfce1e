#pragma once
// `UpdateDialog`: the update offer, shown at start-up when the manifest names
// a newer version. Its button starts the download through a handler supplied
// from outside; its close box ends the program.
//
// Thread contract: main thread only.

#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace corvana::gui {

struct GuiContext;

class UpdateDialog : public QWidget {
 public:
  // Runs the download for this offer (the "Download & Update" button).
  using DownloadHandler = std::function<void(UpdateDialog&)>;

  explicit UpdateDialog(const GuiContext& context, QWidget* parent = nullptr);

  void set_download_handler(DownloadHandler handler) { download_handler_ = std::move(handler); }
  // With --accept-update the offer is accepted as soon as it is shown, by the
  // same handler the button runs.
  void set_accept_update(bool accept) { accept_update_ = accept; }
  bool accept_update() const { return accept_update_; }
  const GuiContext& context() const { return context_; }

  void download_update();
  void on_close();

  bool user_wants_to_update = false;
  bool download_in_progress = false;
  QPointer<QWidget> download_window;

  QLabel* updateLabel = nullptr;
  QPushButton* downloadButton = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  const GuiContext& context_;
  DownloadHandler download_handler_;
  bool accept_update_ = false;
  bool accepted_once_ = false;
  bool closing_ = false;
};

}  // namespace corvana::gui
