#include "gui/info_box.h"

#include <QMessageBox>
#include <QTimer>

#include "gui/gui_context.h"
#include "platform/console.h"

namespace corvana::gui {

void show_information(const GuiContext& context, QWidget* parent, const QString& title,
                      const QString& text) {
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  box.setWindowModality(Qt::ApplicationModal);
  QTimer auto_close;
  if (context.unattended) {
    console_line((title + ": " + text).toStdString());
    auto_close.setSingleShot(true);
    // A coarse timer (Qt's default) may fire up to 5 % early; the box stays
    // its whole time.
    auto_close.setTimerType(Qt::PreciseTimer);
    QObject::connect(&auto_close, &QTimer::timeout, &box, [&box] { box.done(QMessageBox::Ok); });
    auto_close.start(context.box_close_after);
  }
  box.exec();
}

}  // namespace corvana::gui
