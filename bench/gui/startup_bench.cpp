// Start-up to the login window: runs the linker executable offscreen against
// the local HTTPS backend, whose manifest answers at once, and measures the
// time from the process start to the line "Login window shown" (printed once
// the window has been shown and the event loop runs). Prints every run and
// the median.
//
//   startup_bench [runs=20] [path to corvana-linker; default: beside this program]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/app_process.h"
#include "support/https_backend.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string self = argv[0];
  const std::string program =
      argc > 2 ? argv[2]
               : (self.find('/') == std::string::npos ? std::string(".")
                                                      : self.substr(0, self.rfind('/'))) +
                     "/corvana-linker";

  corvana::test::HttpsBackend backend;
  backend.set_route("/version_info.json", 200, R"({"version":"1.1.0"})");
  const std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen",
      "CORVANA_BACKEND_URL=" + backend.url(),
      "CORVANA_MANIFEST_URL=" + backend.url() + "/version_info.json",
      "CORVANA_CA_FILE=" + backend.ca_file(),
      "no_proxy=127.0.0.1,localhost",
      "NO_PROXY=127.0.0.1,localhost"};

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto started = steady_clock::now();
    corvana::gui::test::AppProcess app(program, {}, env);
    if (!app.wait_for_output("Login window shown\n", seconds(30))) {
      std::fprintf(stderr, "run %d: the login window did not show\n%s%s", i, app.out().c_str(),
                   app.err().c_str());
      return 1;
    }
    ms.push_back(duration<double, std::milli>(steady_clock::now() - started).count());
    std::printf("run %2d: %.1f ms\n", i + 1, ms.back());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.size() % 2 ? ms[ms.size() / 2]
                                      : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("start-up to login window: median %.1f ms over %d runs (min %.1f, max %.1f)\n",
              median, runs, ms.front(), ms.back());
  return 0;
}
