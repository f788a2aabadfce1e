#pragma once
// The program's icon in the windows and the taskbar: the same drawing the
// package installs (packaging/corvana-linker.svg), built into the program
// as text at configure time.
//
// The toolkit reads SVG only through an optional module this program does
// not depend on, so the icon is painted here from the file's few shapes:
// rect (with rx), circle and path (absolute M, L, H, V, Z), each with fill,
// stroke, stroke-width, stroke-linecap and stroke-linejoin. A drawing that
// uses anything else is refused whole (null image), so a changed icon file
// cannot show up half drawn; the window tests render the installed file.
//
// Thread contract: main thread only (QPixmap, QIcon).

#include <QByteArray>
#include <QIcon>
#include <QImage>

class QApplication;

namespace corvana::gui {

// Paints `svg` at `size` x `size` pixels on a transparent image; a null
// image when the drawing uses what the painter above does not know.
QImage render_icon_svg(const QByteArray& svg, int size);

// The built-in icon at the usual sizes (16 to 256 px), each drawn when it is
// first asked for; null when it cannot be drawn.
QIcon program_icon();

// Sets the icon of every window and names the desktop entry, so that the
// taskbar shows the installed icon as well.
void apply_program_icon(QApplication& app);

}  // namespace corvana::gui
