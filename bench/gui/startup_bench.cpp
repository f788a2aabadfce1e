// Start-up to the login window beside the floor of any Qt Widgets program.
//
//   startup_bench [pairs=21] [path to corvana-linker; default: beside this program]
//                 [path to the minimal window; default: beside this program]
//
// The linker runs offscreen against the local HTTPS backend, whose manifest
// answers at once; its time is from the process start to the line "Login
// window shown" (printed once the window has been shown and the event loop
// runs). The minimal window (startup_minimal_window: a QApplication and a
// QLabel shown) is timed the same way to its line "Window shown". Runs go in
// pairs, alternating which of the two starts first, so that a machine
// getting busier or quieter weighs on both alike. Prints every pair, both
// medians, the ratio of the medians (target <= 1.3) and the median of the
// pairs' own ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/app_process.h"
#include "support/https_backend.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds from the start of `program` to `line` on its output; < 0 when
// it never came.
double time_to_line(const std::string& program, const std::vector<std::string>& env, const std::string& line) {
  using namespace std::chrono;
  const auto started = steady_clock::now();
  corvana::gui::test::AppProcess app(program, {}, env);
  if (!app.wait_for_output(line, seconds(30))) {
    std::fprintf(stderr, "%s: '%s' did not come\n%s%s", program.c_str(), line.c_str(), app.out().c_str(),
                 app.err().c_str());
    return -1;
  }
  return duration<double, std::milli>(steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 21;
  const std::string self = argv[0];
  const std::string dir = self.find('/') == std::string::npos ? std::string(".") : self.substr(0, self.rfind('/'));
  const std::string linker = argc > 2 && argv[2][0] != '\0' ? argv[2] : dir + "/corvana-linker";
  const std::string minimal = argc > 3 && argv[3][0] != '\0' ? argv[3] : dir + "/startup_minimal_window";

  corvana::test::HttpsBackend backend;
  backend.set_route("/version_info.json", 200, R"({"version":"1.1.0"})");
  const std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen",
      "CORVANA_BACKEND_URL=" + backend.url(),
      "CORVANA_MANIFEST_URL=" + backend.url() + "/version_info.json",
      "CORVANA_CA_FILE=" + backend.ca_file(),
      "no_proxy=127.0.0.1,localhost",
      "NO_PROXY=127.0.0.1,localhost"};

  // One of each first, untimed: the system's file cache holds both programs
  // and their libraries before anything is measured.
  if (time_to_line(linker, env, "Login window shown\n") < 0) return 1;
  if (time_to_line(minimal, env, "Window shown\n") < 0) return 1;

  std::vector<double> linker_ms, minimal_ms, ratios;
  for (int i = 0; i < pairs; ++i) {
    double l = 0, m = 0;
    if (i % 2 == 0) {
      l = time_to_line(linker, env, "Login window shown\n");
      m = time_to_line(minimal, env, "Window shown\n");
    } else {
      m = time_to_line(minimal, env, "Window shown\n");
      l = time_to_line(linker, env, "Login window shown\n");
    }
    if (l < 0 || m < 0) return 1;
    linker_ms.push_back(l);
    minimal_ms.push_back(m);
    ratios.push_back(l / m);
    std::printf("pair %2d (%s first): linker %.1f ms, minimal window %.1f ms, ratio %.2f\n", i + 1,
                i % 2 == 0 ? "linker" : "minimal", l, m, l / m);
  }
  const double lm = median(linker_ms), mm = median(minimal_ms);
  std::printf("start-up to login window: median %.1f ms over %d runs (min %.1f, max %.1f)\n", lm, pairs,
              *std::min_element(linker_ms.begin(), linker_ms.end()),
              *std::max_element(linker_ms.begin(), linker_ms.end()));
  std::printf("minimal Qt Widgets window: median %.1f ms (min %.1f, max %.1f)\n", mm,
              *std::min_element(minimal_ms.begin(), minimal_ms.end()),
              *std::max_element(minimal_ms.begin(), minimal_ms.end()));
  std::printf("ratio of the medians: %.2f (target <= 1.30); median of the pairs' ratios: %.2f\n", lm / mm,
              median(ratios));
  return 0;
}
