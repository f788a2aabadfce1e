#pragma once
// Modal information boxes. In unattended mode a box first writes a console
// line "<title>: <text>" and closes by itself after the context's delay.
//
// Thread contract: main thread only.

#include <QString>

class QWidget;

namespace corvana::gui {

struct GuiContext;

// Shows the box and returns once it is dismissed (or closed by itself).
void show_information(const GuiContext& context, QWidget* parent, const QString& title,
                      const QString& text);

}  // namespace corvana::gui
