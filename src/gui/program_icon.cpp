/*
 * Turns a small part of SVG into pixels and wraps the result in an icon that is painted on demand.
 * render_icon_svg reads the XML once, front to back: for a shape element paint_of reads the
 * colours, path_of or a basic primitive gives the outline, and draw puts it over what is already
 * there. An empty optional from paint_of or path_of makes the whole render return a null image.
 * program_icon makes one trial render before it hands out the engine, which then renders through
 * the same function and keeps one pixmap per side length.
 */
#include "gui/program_icon.h"

#include <corvana/program_icon_svg.h>

#include <QApplication>
#include <QColor>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QRectF>
#include <QStringList>
#include <QXmlStreamReader>
#include <algorithm>
#include <map>
#include <optional>

namespace corvana::gui {
namespace {

// An absent attribute gives the fallback, but one that is present and does not parse gives nullopt
// even when there is a fallback: a width of "12px" is refused, not replaced.
std::optional<double> number(const QXmlStreamAttributes& attributes, const char* name,
                             std::optional<double> fallback = std::nullopt) {
  if (!attributes.hasAttribute(name)) return fallback;
  bool ok = false;
  const double value = attributes.value(name).toDouble(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// Absolute M, L, H, V and Z, with numbers separated by blanks or commas.
std::optional<QPainterPath> path_of(const QString& data) {
  QPainterPath path;
  QString spaced;
  for (const QChar c : data) {
    // Blanks around a letter part commands from numbers: "M4,5H10" becomes the tokens M, 4, 5, H,
    // 10. An exponent is torn apart as well, so "1e3" ends in a refusal.
    if (c.isLetter()) {
      spaced += ' ';
      spaced += c;
      spaced += ' ';
    } else {
      spaced += c == ',' ? QChar(' ') : c;
    }
  }
  const QStringList tokens = spaced.split(' ', Qt::SkipEmptyParts);
  QChar command;
  QPointF at;
  for (qsizetype i = 0; i < tokens.size();) {
    if (tokens[i].size() == 1 && tokens[i][0].isLetter()) {
      // The command stays in force until the next letter, so "H 4 8" draws two lines.
      command = tokens[i][0];
      ++i;
      if (command == 'Z') {
        path.closeSubpath();
        continue;
      }
    }
    // Reads the token at i as a number and steps past it. The end of the data and a token that is
    // no number both give nullopt, so a pair cut short refuses the path.
    const auto take = [&]() -> std::optional<double> {
      if (i >= tokens.size()) return std::nullopt;
      bool ok = false;
      const double v = tokens[i++].toDouble(&ok);
      return ok ? std::optional(v) : std::nullopt;
    };
    if (command == 'M' || command == 'L') {
      const auto x = take(), y = take();
      if (!x || !y) return std::nullopt;
      at = {*x, *y};
      if (command == 'M') {
        path.moveTo(at);
        command = 'L';  // further pairs are lines
      } else {
        path.lineTo(at);
      }
    } else if (command == 'H' || command == 'V') {
      const auto v = take();
      if (!v) return std::nullopt;
      // The other coordinate comes from the current point: after "M 2 3", "H 8" leads to (8, 3).
      at = command == 'H' ? QPointF(*v, at.y()) : QPointF(at.x(), *v);
      path.lineTo(at);
    } else {
      return std::nullopt;  // relative or curved commands: not drawn here
    }
  }
  return path;
}

// An empty member means that this part of the shape is not painted.
struct Paint {
  std::optional<QColor> fill;
  std::optional<QPen> stroke;
};

// A missing fill means black, as SVG has it, while "none" leaves the member empty. nullopt is
// something else: a colour or width that cannot be read, on which the caller gives up the drawing.
std::optional<Paint> paint_of(const QXmlStreamAttributes& a) {
  Paint paint;
  const auto colour = [](QStringView text) -> std::optional<QColor> {
    const QColor c = QColor::fromString(text);
    return c.isValid() ? std::optional(c) : std::nullopt;
  };
  const QStringView fill = a.hasAttribute("fill") ? a.value("fill") : QStringView(u"black");
  if (fill != u"none") {
    paint.fill = colour(fill);
    if (!paint.fill) return std::nullopt;
  }
  if (a.hasAttribute("stroke") && a.value("stroke") != u"none") {
    const auto c = colour(a.value("stroke"));
    const auto width = number(a, "stroke-width", 1.0);
    if (!c || !width) return std::nullopt;
    QPen pen(*c, *width);
    const QStringView cap = a.value("stroke-linecap"), join = a.value("stroke-linejoin");
    // An absent or unknown cap or join ends up as flat and miter, the defaults of SVG.
    pen.setCapStyle(cap == u"round" ? Qt::RoundCap : cap == u"square" ? Qt::SquareCap : Qt::FlatCap);
    pen.setJoinStyle(join == u"round" ? Qt::RoundJoin : join == u"bevel" ? Qt::BevelJoin : Qt::MiterJoin);
    paint.stroke = pen;
  }
  return paint;
}

// Sets both pen and brush each time, because the painter would otherwise keep those of the shape
// before.
void draw(QPainter& painter, const QPainterPath& shape, const Paint& paint) {
  painter.setPen(paint.stroke ? *paint.stroke : QPen(Qt::NoPen));
  painter.setBrush(paint.fill ? QBrush(*paint.fill) : QBrush(Qt::NoBrush));
  painter.drawPath(shape);
}

}  // namespace

QImage render_icon_svg(const QByteArray& svg, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);

  QXmlStreamReader xml(svg);
  // Counts the open elements from the title or desc downwards, so that nested ones are skipped
  // too: a child inside a title raises it to 2, and the two end tags bring it back to 0.
  int depth_in_text = 0;  // inside <title> or <desc>
  bool seen_root = false;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::EndElement) {
      if (depth_in_text > 0) --depth_in_text;
      continue;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    if (depth_in_text > 0) {
      ++depth_in_text;
      continue;
    }
    const QStringView name = xml.name();
    const QXmlStreamAttributes a = xml.attributes();
    if (name == u"svg") {
      if (seen_root) return {};
      seen_root = true;
      // Splits at blanks only: "0 0 64 64" gives the four parts needed, "0,0,64,64" a single one
      // and so a null image.
      const QStringList box = a.value("viewBox").toString().split(' ', Qt::SkipEmptyParts);
      if (box.size() != 4) return {};
      const double width = box[2].toDouble(), height = box[3].toDouble();
      if (width <= 0 || height <= 0) return {};
      // The translation, though set last, acts on a point first. With a viewBox of "10 0 40 40"
      // and size 80, x = 30 moves to 20 and is then doubled to 40.
      painter.scale(size / width, size / height);
      painter.translate(-box[0].toDouble(), -box[1].toDouble());
      continue;
    }
    if (!seen_root) return {};
    if (name == u"title" || name == u"desc") {
      depth_in_text = 1;
      continue;
    }
    const auto paint = paint_of(a);
    if (!paint) return {};
    QPainterPath shape;
    if (name == u"rect") {
      const auto x = number(a, "x", 0.0), y = number(a, "y", 0.0), w = number(a, "width"),
                 h = number(a, "height"), rx = number(a, "rx", 0.0);
      // Width, height and the circle's r have no fallback, so a shape without them is refused.
      if (!x || !y || !w || !h || !rx) return {};
      shape.addRoundedRect(QRectF(*x, *y, *w, *h), *rx, number(a, "ry", *rx).value_or(*rx));
    } else if (name == u"circle") {
      const auto cx = number(a, "cx", 0.0), cy = number(a, "cy", 0.0), r = number(a, "r");
      if (!cx || !cy || !r) return {};
      shape.addEllipse(QPointF(*cx, *cy), *r, *r);
    } else if (name == u"path") {
      const auto path = path_of(a.value("d").toString());
      if (!path) return {};
      shape = *path;
    } else {
      return {};  // an element the painter does not know
    }
    draw(painter, shape, *paint);
  }
  // The loop also ends on malformed or truncated XML, possibly after shapes were painted; this
  // check keeps such a partial image from getting out.
  if (xml.hasError() || !seen_root) return {};
  return image;
}

namespace {

// The bytes are shared, not copied, and the terminating zero is left out of the length.
QByteArray built_in_svg() { return QByteArray::fromRawData(kProgramIconSvg, sizeof kProgramIconSvg - 1); }

// Draws the built-in icon at a size when it is first asked for: painting all
// the usual sizes up front costs start-up time, while a window system asks
// for one or two of them, and an offscreen run for none.
class DrawnIconEngine final : public QIconEngine {
 public:
  // The shorter side decides, so a request for 48 x 32 gives a 32 x 32 pixmap. Mode and state are
  // ignored: a disabled icon gets the same drawing.
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    if (side <= 0) return {};
    auto drawn = drawn_.find(side);
    if (drawn == drawn_.end())
      drawn = drawn_.emplace(side, QPixmap::fromImage(render_icon_svg(built_in_svg(), side))).first;
    return drawn->second;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }

  // These are the sizes offered, not a limit: pixmap() draws other sides as well when asked.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (const int side : kSizes) sizes.append(QSize(side, side));
    return sizes;
  }

  // The copy takes the pixmaps drawn so far along; QPixmap shares its data, so this is cheap.
  QIconEngine* clone() const override { return new DrawnIconEngine(*this); }
  QString key() const override { return QStringLiteral("corvana-drawn"); }

 private:
  static constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::map<int, QPixmap> drawn_;
};

}  // namespace

QIcon program_icon() {
  // A drawing the painter does not know gives no icon at all; one small
  // drawing is enough to tell.
  if (render_icon_svg(built_in_svg(), 16).isNull()) return {};
  // QIcon takes ownership of the engine.
  return QIcon(new DrawnIconEngine);
}

void apply_program_icon(QApplication& app) {
  app.setWindowIcon(program_icon());
  // Desktops that match a window to its desktop entry take the icon there.
  QGuiApplication::setDesktopFileName("corvana-linker");
}

}  // namespace corvana::gui
