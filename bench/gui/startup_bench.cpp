// Start-up to the login window beside two floors: any Qt Widgets program,
// and one whose first window waits for the update manifest as the linker's
// login window must.
//
//   startup_bench [rounds=21] [path to corvana-linker; default: beside this program]
//                 [path to the minimal window; default: beside this program]
//                 [path to the gated window; default: beside this program]
//
// The linker runs offscreen against the local HTTPS backend, whose manifest
// answers at once; its time is from the process start to the line "Login
// window shown" (printed once the window has been shown and the event loop
// runs). The minimal window (startup_minimal_window: a QApplication and a
// QLabel shown) and the gated window (startup_gated_window: the same, shown
// once the linker's own update check has its answer) are timed the same way
// to their line "Window shown". Each round runs the three once, the one that
// starts first turning round by round, so that a machine getting busier or
// quieter weighs on all alike. Prints every round, the three medians, the
// ratio of the linker's median to the minimal window's (target <= 1.3), and
// the gated window's and the linker's beside it.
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  const std::string self = argv[0];
  const std::string dir = self.find('/') == std::string::npos ? std::string(".") : self.substr(0, self.rfind('/'));
  const auto program = [&](int index, const char* name) {
    return argc > index && argv[index][0] != '\0' ? std::string(argv[index]) : dir + "/" + name;
  };
  struct Subject {
    std::string name;
    std::string path;
    std::string line;
    std::vector<double> ms;
  };
  std::vector<Subject> subjects = {
      {"linker", program(2, "corvana-linker"), "Login window shown\n", {}},
      {"minimal window", program(3, "startup_minimal_window"), "Window shown\n", {}},
      {"gated window", program(4, "startup_gated_window"), "Window shown\n", {}}};

  corvana::test::HttpsBackend backend;
  backend.set_route("/version_info.json", 200, R"({"version":"1.1.0"})");
  const std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen",
      "CORVANA_BACKEND_URL=" + backend.url(),
      "CORVANA_MANIFEST_URL=" + backend.url() + "/version_info.json",
      "CORVANA_CA_FILE=" + backend.ca_file(),
      "no_proxy=127.0.0.1,localhost",
      "NO_PROXY=127.0.0.1,localhost"};

  // One of each first, untimed: the system's file cache holds the programs
  // and their libraries before anything is measured.
  for (const Subject& s : subjects)
    if (time_to_line(s.path, env, s.line) < 0) return 1;

  for (int round = 0; round < rounds; ++round) {
    std::printf("round %2d:", round + 1);
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[(round + k) % subjects.size()];
      const double ms = time_to_line(s.path, env, s.line);
      if (ms < 0) return 1;
      s.ms.push_back(ms);
      std::printf(" %s %.1f ms%s", s.name.c_str(), ms, k + 1 < subjects.size() ? "," : "\n");
    }
  }
  for (const Subject& s : subjects)
    std::printf("%-15s median %.1f ms over %d runs (min %.1f, max %.1f)\n", (s.name + ":").c_str(),
                median(s.ms), rounds, *std::min_element(s.ms.begin(), s.ms.end()),
                *std::max_element(s.ms.begin(), s.ms.end()));
  const double linker = median(subjects[0].ms), minimal = median(subjects[1].ms),
               gated = median(subjects[2].ms);
  std::printf("linker / minimal window: %.2f (target <= 1.30)\n", linker / minimal);
  std::printf("gated window / minimal window: %.2f (what waiting for the manifest costs)\n",
              gated / minimal);
  std::printf("linker / gated window: %.2f (the linker's own start-up beyond that)\n", linker / gated);
  return 0;
}
