#include "gui/update_dialog.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "gui/grid_cell.h"
#include "gui/gui_context.h"
#include "gui/theme.h"
#include "platform/console.h"

namespace corvana::gui {

UpdateDialog::UpdateDialog(const GuiContext& context, QWidget* parent)
    : QWidget(parent, Qt::Window), context_(context) {
  setWindowTitle("Update Available for Corvana");
  resize(300, 200);

  auto* grid = make_grid(*this);
  updateLabel = new QLabel("A new version of Corvana is available!", this);
  // A wider font (another system's, a larger text size) wraps the text
  // instead of pushing the window past its size.
  updateLabel->setWordWrap(true);
  place(*grid, *updateLabel, {0, 0, 4}, {30, 20, 20}, Placement::StretchX);

  // "&&" shows one "&" (a single one would mark a keyboard mnemonic).
  downloadButton = new QPushButton("Download && Update", this);
  downloadButton->setObjectName("downloadButton");
  downloadButton->setMinimumWidth(20);
  set_accent(*downloadButton, Accent::Action);
  connect(downloadButton, &QPushButton::clicked, this, [this] { download_update(); });

  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);
  place(*grid, *downloadButton, {3, 1, 2}, {30, 20, 20}, Placement::StretchX);
  // Rows 1 and 2 stay empty; what height is left over stays below the button.
  grid->setRowStretch(4, 1);
}

void UpdateDialog::download_update() {
  if (download_handler_) {
    download_handler_(*this);
    return;
  }
  console_line(
      "Update Error Failed to update the application. Error: this build cannot download updates");
}

void UpdateDialog::on_close() {
  user_wants_to_update = false;
  closing_ = true;
  close();
  if (context_.end_program) context_.end_program(0);
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
  event->accept();
  if (!closing_) on_close();
}

void UpdateDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (accept_update_ && !accepted_once_) {
    accepted_once_ = true;
    QTimer::singleShot(0, downloadButton, [this] { downloadButton->click(); });
  }
}

}  // namespace corvana::gui
