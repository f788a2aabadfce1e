#include "gui/grid_cell.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QWidget>

namespace corvana::gui {

void place(QGridLayout& grid, QWidget& widget, Cell cell, Padding padding, Placement placement) {
  // A box layout per cell carries the padding; a hidden widget leaves the box
  // empty and its row collapses.
  auto* box = new QHBoxLayout;
  box->setContentsMargins(padding.x, padding.top, padding.x, padding.bottom);
  box->setSpacing(0);
  Qt::Alignment align;
  switch (placement) {
    case Placement::Fill: break;
    case Placement::StretchX: align = Qt::AlignVCenter; break;
    case Placement::Left: align = Qt::AlignLeft | Qt::AlignVCenter; break;
    case Placement::Centre: align = Qt::AlignCenter; break;
  }
  box->addWidget(&widget, 0, align);
  grid.addLayout(box, cell.row, cell.column, 1, cell.column_span);
}

QGridLayout* make_grid(QWidget& window) {
  auto* grid = new QGridLayout(&window);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  return grid;
}

}  // namespace corvana::gui
