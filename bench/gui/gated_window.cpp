// The floor for start-up when the first window waits for the update manifest:
// the minimal window of minimal_window.cpp, shown only once the same update
// check the linker runs (the project's HTTPS client, the manifest address and
// CA file from the environment, the request on its own thread from the first
// line of main) has its answer. Prints "Window shown" as the minimal window
// does. startup_bench times it beside the linker: what the linker spends
// beyond it is its own start-up; what this spends beyond the minimal window is
// the request and the libraries it needs.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <future>

#include "net/https_client.h"
#include "platform/settings.h"
#include "update/update_check.h"

int main(int argc, char** argv) {
  const corvana::Settings& config = corvana::settings();
  const corvana::net::HttpsClient http(config.ca_file);
  auto answer = std::async(std::launch::async, [&] {
    return corvana::update::check_for_update(http, config.manifest_url, config.version);
  });
  QApplication app(argc, argv);
  QLabel label("Corvana");
  if (answer.get().outcome != corvana::update::UpdateOutcome::UpToDate) {
    std::fprintf(stderr, "the update check did not answer \"up to date\"\n");
    return 1;
  }
  label.show();
  QTimer::singleShot(0, &label, [] {
    std::printf("Window shown\n");
    std::fflush(stdout);
  });
  return app.exec();
}
