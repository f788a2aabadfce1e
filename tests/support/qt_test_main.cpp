// GoogleTest main for the window tests: one QApplication, offscreen, with the
// program's appearance. Listed as a source by each Qt test target (not part
// of corvana_test_support, whose users take GoogleTest's own main).
#include <gtest/gtest.h>

#include <QApplication>

#include "gui/theme.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  corvana::gui::apply_theme(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
