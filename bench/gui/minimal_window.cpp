// The floor for start-up: a Qt Widgets program that shows one QLabel and
// prints "Window shown" once the event loop runs, as the linker prints
// "Login window shown". startup_bench times it beside the linker.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label("Corvana");
  label.show();
  QTimer::singleShot(0, &label, [] {
    std::printf("Window shown\n");
    std::fflush(stdout);
  });
  return app.exec();
}
