// GoogleTest main for the window tests: one QApplication, offscreen, with the
// program's appearance. Listed as a source by each Qt test target (not part
// of corvana_test_support, whose users take GoogleTest's own main).
//
// The settings store (the remembered user name) lives in a folder of this
// run, never in the user's own configuration; the secrets a test made the
// console mask are forgotten after it, so one test's made-up token does not
// blank out text in the next.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include "gui/theme.h"
#include "platform/secret_scrubber.h"

namespace {

class ForgetSecrets : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { corvana::forget_secrets_for_tests(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  corvana::gui::apply_theme(app);
  const QTemporaryDir settings_dir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetSecrets);
  return RUN_ALL_TESTS();
}
