// The appearance: the contrast of every text against what is behind it,
// computed from the palettes the real widgets get and from what they paint,
// and the program's icon.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "gui/app_login.h"
#include "gui/app_main.h"
#include "gui/program_icon.h"
#include "gui/theme.h"
#include "gui_fixture.h"

namespace corvana::gui::test {
namespace {

// WCAG 2 contrast of two colours: (L1 + 0.05) / (L2 + 0.05) of their
// relative luminances, the lighter one on top.
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Row {
  std::string what;
  QColor text, back;
  bool disabled;
};

class ContrastTable {
 public:
  void add(std::string what, const QColor& text, const QColor& back, bool disabled) {
    rows_.push_back({std::move(what), text, back, disabled});
  }

  // What a control paints behind its text, in each of its states, against
  // the text colour its palette holds for that state.
  void add_control(const std::string& name, QWidget& widget) {
    for (const char* state : {"usable", "hover", "disabled"}) {
      const bool disabled = std::string(state) == "disabled";
      const bool hover = std::string(state) == "hover";
      widget.setEnabled(!disabled);
      // The pointer over it: where the style looks for hovering.
      widget.setAttribute(Qt::WA_UnderMouse, hover);
      QImage face = widget.grab().toImage();
      if (auto* button = qobject_cast<QPushButton*>(&widget); button && hover) {
        // Windows offscreen overlap, so a pointer move may land in another
        // one: the style paints the hovered button directly instead.
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.state |= QStyle::State_MouseOver;
        face.fill(Qt::transparent);
        QPainter painter(&face);
        button->style()->drawControl(QStyle::CE_PushButton, &option, &painter, button);
      }
      const QColor back = face.pixelColor(3, face.height() / 2);
      const QColor text = widget.palette().color(disabled ? QPalette::Disabled : QPalette::Active,
                                                 widget.foregroundRole());
      add(name + " " + state, text, back, disabled);
    }
    widget.setAttribute(Qt::WA_UnderMouse, false);
    widget.setEnabled(true);
  }

  void add_label(const std::string& name, QLabel& label, const QColor& window) {
    label.ensurePolished();
    for (const bool disabled : {false, true})
      add(name + (disabled ? " disabled" : ""),
          label.palette().color(disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText),
          window, disabled);
  }

  void check() const {
    std::ostringstream table;
    bool failed = false;
    for (const Row& row : rows_) {
      const double ratio = contrast(row.text, row.back);
      const double needed = row.disabled ? 3.0 : 4.5;
      table << (ratio >= needed ? "  " : "! ") << row.what << ": " << row.text.name().toStdString()
            << " on " << row.back.name().toStdString() << " = " << std::round(ratio * 100) / 100
            << " (needs " << needed << ")\n";
      failed = failed || ratio < needed;
    }
    EXPECT_FALSE(failed) << table.str();
    if (std::getenv("CORVANA_SHOW_CONTRAST")) std::cout << table.str();
  }

  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<Row> rows_;
};

class Theme : public GuiTest {};

TEST_F(Theme, EveryTextKeepsItsContrast) {
  ContrastTable table;

  // The application palette, role by role.
  const QPalette p = QApplication::palette();
  struct Pair {
    const char* name;
    QPalette::ColorRole text, back;
  };
  const Pair pairs[] = {
      {"WindowText/Window", QPalette::WindowText, QPalette::Window},
      {"Text/Base", QPalette::Text, QPalette::Base},
      {"ButtonText/Button", QPalette::ButtonText, QPalette::Button},
      {"HighlightedText/Highlight", QPalette::HighlightedText, QPalette::Highlight},
      {"ToolTipText/ToolTipBase", QPalette::ToolTipText, QPalette::ToolTipBase},
  };
  for (const Pair& pair : pairs) {
    table.add(std::string("palette ") + pair.name, p.color(QPalette::Active, pair.text),
              p.color(QPalette::Active, pair.back), false);
    table.add(std::string("palette disabled ") + pair.name, p.color(QPalette::Disabled, pair.text),
              p.color(QPalette::Disabled, pair.back), true);
  }
  // A placeholder is a hint, held to the disabled bar.
  table.add("palette PlaceholderText/Base", p.color(QPalette::PlaceholderText), p.color(QPalette::Base), true);

  // The login window.
  backend().set_route(kLoginPath, 200, R"({"status":0})");
  AppLogin login(context_, {});
  login.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
  const QColor window = login.palette().color(QPalette::Window);
  EXPECT_EQ(window, QColor(colour::kWindow));
  table.add_label("login label", *login.usernameLabel, window);
  table.add_label("login status", *login.loginStatus, window);
  table.add_control("login entry", *login.usernameEntry);
  table.add_control("LOGIN", *login.loginButton);

  // The main window, with the Connect button in both colour sets, the
  // consent buttons and both connection lines.
  backend().set_route(kLinkedDevicesPath, 200, R"({"status":1,"pg_device_mapping":[{"device_id":"QX10427"}]})");
  AppMain main(context_, {42, "t", "Dr Ann"});
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  ASSERT_TRUE(wait_until([&] { return main.devices_loaded(); }));
  main.select_device("QX10427");
  main.ReplaceSessionConsent();
  main.ShowCaptureProgress("M-1", "5");
  main.UpdateOutboxCount("1");
  QTest::qWait(20);
  table.add_label("greeting", *main.currentusernamelbl, window);
  table.add_label("status text", *main.staustext, window);
  table.add_label("capture line", *main.capturestatus, window);
  table.add_label("outcome line", *main.captureoutcome, window);
  table.add_label("waiting line", *main.outboxstatus, window);
  table.add_control("device menu", *main.availabledeviceslist);
  table.add_control("Yes", *main.consentyesbutton);
  table.add_control("Connect", *main.connectbutton);
  main.show_connect_button(true);
  table.add_control("Disconnect", *main.connectbutton);
  for (const bool up : {true, false}) {
    main.set_device_line(up);
    main.devicestatus->ensurePolished();
    table.add(up ? "device line up" : "device line down",
              main.devicestatus->palette().color(QPalette::WindowText), window, false);
  }
  // The open menu's list and its highlighted entry.
  QAbstractItemView& list = *main.availabledeviceslist->view();
  list.ensurePolished();
  table.add("menu list", list.palette().color(QPalette::Text), list.palette().color(QPalette::Base), false);
  table.add("menu list selection", list.palette().color(QPalette::HighlightedText),
            list.palette().color(QPalette::Highlight), false);

  EXPECT_GE(table.size(), 40u);
  table.check();

  // The connection lines still read as green and red.
  const QColor up(colour::kUp), down(colour::kDown);
  EXPECT_GT(up.green(), std::max(up.red(), up.blue()));
  EXPECT_GT(down.red(), std::max(down.green(), down.blue()));
  // The buttons stay green (and Disconnect red).
  for (const char* green : {colour::kButton, colour::kConnect, colour::kConnectHover, colour::kAccentHover}) {
    const QColor c(green);
    EXPECT_GT(c.green(), std::max(c.red(), c.blue())) << green;
  }
}

TEST(ProgramIcon, DrawsTheInstalledIcon) {
  QFile file(QString::fromUtf8(std::getenv("CORVANA_SOURCE_DIR")) + "/packaging/corvana-linker.svg");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray svg = file.readAll();
  const QImage image = render_icon_svg(svg, 128);
  ASSERT_FALSE(image.isNull());
  image.save(QString::fromStdString(render_path("program_icon.png")));
  // Transparent outside the rounded tile, the tile's dark green inside, the
  // pulse trace's light green on its first stretch, the link ring's green.
  EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);
  EXPECT_EQ(image.pixelColor(64, 20), QColor("#1c2621"));
  EXPECT_EQ(image.pixelColor(38, 64), QColor("#6ee7a0"));
  EXPECT_EQ(image.pixelColor(104, 55), QColor("#2f8f5b"));
  EXPECT_EQ(image.pixelColor(104, 64), QColor("#1c2621"));  // the ring is hollow

  // What the painter does not know is refused whole, never drawn in part.
  const char* refused[] = {
      R"x(<svg viewBox="0 0 10 10"><ellipse cx="5" cy="5" rx="2" ry="1"/></svg>)x",
      R"x(<svg viewBox="0 0 10 10"><path d="m1 1 l2 2" stroke="#fff"/></svg>)x",
      R"x(<svg viewBox="0 0 10 10"><path d="M1 1 C2 2 3 3 4 4" stroke="#fff"/></svg>)x",
      R"x(<svg viewBox="0 0 10 10"><rect width="4" height="4" fill="url(#g)"/></svg>)x",
      R"x(<svg><rect width="4" height="4"/></svg>)x",
      R"x(<svg viewBox="0 0 10 10"><rect width="4" height="4")x",
  };
  for (const char* drawing : refused) {
    EXPECT_TRUE(render_icon_svg(drawing, 32).isNull()) << drawing;
  }

  // Every window carries it, drawn at the size asked for.
  EXPECT_FALSE(program_icon().isNull());
  EXPECT_EQ(program_icon().availableSizes().size(), 7);
  const QImage drawn = program_icon().pixmap(QSize(128, 128)).toImage();
  ASSERT_EQ(drawn.size(), QSize(128, 128));
  EXPECT_EQ(drawn.pixelColor(64, 20), QColor("#1c2621"));
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  EXPECT_EQ(QGuiApplication::desktopFileName(), "corvana-linker");
}

}  // namespace
}  // namespace corvana::gui::test
