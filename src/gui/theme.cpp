#include "gui/theme.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace corvana::gui {
namespace {

// Corners are rounded by 6 px everywhere; named colours win over the theme's.
constexpr const char* kStyleSheet = R"(
QWidget { background-color: #242424; color: #DCE4EE; }
QLabel { background: transparent; }
QLineEdit { background-color: #343638; border: 2px solid #565B5E; border-radius: 6px;
            padding: 0 6px; min-height: 24px; lineedit-password-character: 42; }
QPushButton { background-color: #2FA572; color: #DCE4EE; border: none; border-radius: 6px;
              padding: 0 10px; min-height: 28px; }
QPushButton:hover { background-color: #106A43; }
QPushButton:disabled { color: #7A7A7A; }
QPushButton[accent="action"]:hover { background-color: #007D51; }
QPushButton[accent="connect"] { background-color: #22A672; }
QPushButton[accent="connect"]:hover { background-color: #1E9164; }
QPushButton[accent="disconnect"] { background-color: #D90303; }
QPushButton[accent="disconnect"]:hover { background-color: #F50303; }
QComboBox { background-color: #2FA572; color: #DCE4EE; border: none; border-radius: 6px;
            padding: 0 8px; }
QComboBox:disabled { color: #7A7A7A; background-color: #343638; }
QComboBox::drop-down { background-color: #106A43; width: 20px; border: none;
                       border-top-right-radius: 6px; border-bottom-right-radius: 6px; }
QComboBox::drop-down:disabled { background-color: #4A4D50; }
QComboBox QAbstractItemView { background-color: #2B2B2B; color: #DCE4EE;
                              selection-background-color: #106A43; border: 1px solid #565B5E; }
QProgressBar { background-color: #4A4D50; border: none; border-radius: 6px; color: #DCE4EE;
               text-align: center; }
QProgressBar::chunk { background-color: #2FA572; border-radius: 6px; }
QLabel[conn="up"] { color: #4CAF50; }
QLabel[conn="down"] { color: #FF6B6B; }
)";

void restyle(QWidget& widget) {
  widget.style()->unpolish(&widget);
  widget.style()->polish(&widget);
  widget.update();
}

}  // namespace

void apply_theme(QApplication& app) {
  app.setStyle(QStyleFactory::create("Fusion"));

  QPalette p;
  const QColor window(colour::kWindow), text(colour::kLabelText), entry(colour::kEntryBackground),
      button(colour::kButton), disabled(colour::kDisabledText);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, entry);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, entry);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Highlight, button);
  p.setColor(QPalette::HighlightedText, text);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  app.setPalette(p);

  QFont font("Arial");
  font.setPixelSize(13);
  app.setFont(font);
  app.setStyleSheet(kStyleSheet);
}

void set_accent(QWidget& button, Accent accent) {
  const char* name = "";
  switch (accent) {
    case Accent::Theme: name = ""; break;
    case Accent::Action: name = "action"; break;
    case Accent::Connect: name = "connect"; break;
    case Accent::Disconnect: name = "disconnect"; break;
  }
  button.setProperty("accent", name);
  restyle(button);
}

void set_connection_colour(QWidget& label, bool up) {
  label.setProperty("conn", up ? "up" : "down");
  restyle(label);
}

}  // namespace corvana::gui
