/*
 * Gives the application its look in layers: the Fusion style, a palette, a font and a style sheet
 * made from a template whose $ names are replaced by colour constants. Palette and sheet draw on
 * the same constants, so a colour changed there reaches both. Two dynamic properties, accent and
 * conn, choose between rules of the sheet; their setters store the value and then call restyle(),
 * without which the widget would keep its old look.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <utility>

#include "gui/program_icon.h"

namespace corvana::gui {
namespace {

// Corners are rounded by 6 px everywhere; named colours win over the theme's.
// A disabled button or menu turns grey behind its grey text: on the green
// that text would be unreadable. The device menu keeps the style's own
// drop-down arrow (no drop-down rule, which would replace it with nothing).
constexpr const char* kStyleSheet = R"(
QWidget { background-color: $window; color: $text; }
QLabel { background: transparent; }
QLabel:disabled { color: $disabled_text; }
QLineEdit { background-color: $entry; border: 2px solid $entry_border; border-radius: 6px;
            padding: 0 6px; min-height: 24px; lineedit-password-character: 42; }
QLineEdit:disabled { color: $disabled_text; }
QPushButton { background-color: $button; color: $text; border: none; border-radius: 6px;
              padding: 0 10px; min-height: 28px; }
QPushButton:hover { background-color: $button_hover; }
QPushButton[accent="action"]:hover { background-color: $accent_hover; }
QPushButton[accent="connect"] { background-color: $connect; }
QPushButton[accent="connect"]:hover { background-color: $connect_hover; }
QPushButton[accent="disconnect"] { background-color: $disconnect; }
QPushButton[accent="disconnect"]:hover { background-color: $disconnect_hover; }
QPushButton:disabled { color: $disabled_text; background-color: $disabled_face; }
QComboBox { background-color: $button; color: $text; border: none; border-radius: 6px;
            padding: 0 8px; }
QComboBox:hover { background-color: $button_hover; }
QComboBox:disabled { color: $disabled_text; background-color: $disabled_face; }
QComboBox QAbstractItemView { background-color: $popup; color: $text; border: 1px solid $entry_border;
                              selection-background-color: $button_hover; selection-color: $text; }
QProgressBar { background-color: $trough; border: none; border-radius: 6px; color: $text;
               text-align: center; }
QProgressBar::chunk { background-color: $button; border-radius: 6px; }
QLabel[conn="up"] { color: $up; }
QLabel[conn="down"] { color: $down; }
)";

// A new $ name needs an entry in this table, or it stays in the sheet as plain text. The order of
// the rules in the template counts too: QPushButton:disabled and QPushButton[accent="connect"] are
// equally specific, so the later one, the disabled grey, wins.
QString style_sheet() {
  using namespace colour;
  // Longer names first, so that "$button" never eats "$button_hover".
  const std::pair<const char*, const char*> names[] = {
      {"$disabled_text", kDisabledText}, {"$disabled_face", kDisabledFace},
      {"$entry_border", kEntryBorder},   {"$button_hover", kButtonHover},
      {"$accent_hover", kAccentHover},   {"$connect_hover", kConnectHover},
      {"$disconnect_hover", kDisconnectHover},
      {"$disconnect", kDisconnect},      {"$connect", kConnect},
      {"$button", kButton},              {"$window", kWindow},
      {"$entry", kEntryBackground},      {"$popup", kPopup},
      {"$trough", kTrough},              {"$text", kLabelText},
      {"$up", kUp},                      {"$down", kDown},
  };
  QString sheet = QString::fromLatin1(kStyleSheet);
  // Replaces all occurrences of one name per pass. If $connect went first, $connect_hover would
  // turn into a colour with "_hover" stuck to it.
  for (const auto& [name, value] : names) sheet.replace(QLatin1String(name), QLatin1String(value));
  return sheet;
}

// Qt matches property selectors when it polishes a widget, not when a property changes. Taking the
// style off and putting it on again makes it match anew, and update() asks for the repaint.
void restyle(QWidget& widget) {
  widget.style()->unpolish(&widget);
  widget.style()->polish(&widget);
  widget.update();
}

}  // namespace

void apply_theme(QApplication& app) {
  // Fusion draws from the palette on each platform, where a native style may ignore parts of it.
  // The application takes ownership of the style.
  app.setStyle(QStyleFactory::create("Fusion"));

  QPalette p;
  const QColor window(colour::kWindow), text(colour::kLabelText), entry(colour::kEntryBackground),
      button(colour::kButton), disabled(colour::kDisabledText), disabled_face(colour::kDisabledFace),
      popup(colour::kPopup), highlight(colour::kButtonHover);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, entry);
  p.setColor(QPalette::AlternateBase, popup);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, text);
  p.setColor(QPalette::ToolTipBase, entry);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, text);
  // setColor without a group has filled the active, inactive and disabled groups alike, so these
  // disabled colours must come after it or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
    p.setColor(QPalette::Disabled, role, disabled);
  p.setColor(QPalette::Disabled, QPalette::Button, disabled_face);
  p.setColor(QPalette::Disabled, QPalette::Highlight, disabled_face);
  app.setPalette(p);

  QFont font("Arial");
  // In pixels, like the heights and paddings in the sheet, so that text and boxes keep their
  // proportions.
  font.setPixelSize(13);
  app.setFont(font);
  app.setStyleSheet(style_sheet());
  apply_program_icon(app);
}

// Theme stores an empty string, which matches none of the accent rules, so the button falls back
// to the plain ones. Action has a rule for hovering only and otherwise looks like a plain button.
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

// A label that never came through here has no conn value and keeps the normal text colour. The
// conn rules stand after QLabel:disabled with equal weight, so a disabled label still shows its
// connection colour.
void set_connection_colour(QWidget& label, bool up) {
  label.setProperty("conn", up ? "up" : "down");
  restyle(label);
}

}  // namespace corvana::gui
