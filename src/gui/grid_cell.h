#pragma once
// Places a widget in a grid cell with padding around it, the way the windows
// are laid out: padding is outside the widget, and the widget either fills
// its cell, stretches across it, or sits at one side of it.
//
// Thread contract: main thread only.

#include <Qt>

class QGridLayout;
class QWidget;

namespace corvana::gui {

struct Cell {
  int row = 0;
  int column = 0;
  int column_span = 1;
};

struct Padding {
  int x = 0;       // left and right
  int top = 0;
  int bottom = 0;
};

enum class Placement {
  Fill,          // both directions
  StretchX,      // across the cell, vertically centred
  Left,          // natural size at the left, vertically centred
  Centre,        // natural size in the middle
};

// Rows and columns get no spacing of their own; `grid` must use 0 spacing.
void place(QGridLayout& grid, QWidget& widget, Cell cell, Padding padding, Placement placement);

// A grid with no spacing and no margins, as the windows use.
QGridLayout* make_grid(QWidget& window);

}  // namespace corvana::gui
