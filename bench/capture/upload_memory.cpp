// Resident memory while a one-hour capture is written and uploaded.
//
// Builds the difference series of one hour at 500 samples/s (1.8 million
// samples per channel), then runs the capture's end stage (result file,
// streamed multipart upload, report) against the local HTTPS backend and
// reports how far the process's peak resident memory rose during the stage.
// A warm-up upload first brings the TLS and HTTP machinery in, as the
// program's earlier requests would have.
//
// Usage: capture_upload_memory [seconds_of_capture=3600] [samples_per_second=500]
// Target: peak growth below 5 MB. Linux only (reads /proc/self).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture/end_stage.h"
#include "noisy_series.h"
#include "support/https_backend.h"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvana;
  const long seconds = argc > 1 ? std::atol(argv[1]) : 3600;
  const long rate = argc > 2 ? std::atol(argv[2]) : 500;

  test::HttpsBackend backend;
  backend.set_route(std::string(outbox::kUploadPath), 200, R"({"status":"success"})");
  net::HttpsClient client(backend.ca_file());

  capture::EndStageRequest request;
  request.result_path = backend.dir() + "/nadiData.txt";
  request.backend_url = backend.url();
  request.serno = "QX0014567656729";
  request.record = {"42", "token", "7", "9001", "3"};
  request.timeout = std::chrono::seconds(60);
  auto emit = [](std::string_view, const nlohmann::ordered_json&) { return true; };

  {  // warm-up
    capture::DifferenceSeries small;
    small.append({1, 2, 3});
    capture::run_end_stage(small, request, client, emit);
  }

  const capture::DifferenceSeries series = bench::noisy_series(seconds * rate);

  const long rss_before = status_kib("VmRSS");
  const bool peak_reset = reset_peak();
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = capture::run_end_stage(series, request, client, emit).outcome;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kib("VmHWM");
  const long rss_after = status_kib("VmRSS");
  const auto file_size = std::filesystem::file_size(request.result_path);

  std::fprintf(stderr, "samples per channel      %ld (%ld s at %ld/s)\n", seconds * rate, seconds, rate);
  std::fprintf(stderr, "result file              %.1f MB\n", static_cast<double>(file_size) / 1e6);
  std::fprintf(stderr, "end stage outcome        %s, %.2f s\n",
               outcome == capture::EndStageOutcome::Reported ? "reported" : "FAILED", elapsed);
  std::fprintf(stderr, "RSS before               %.2f MB\n", rss_before / 1024.0);
  if (peak_reset)
    std::fprintf(stderr, "peak RSS growth          %.2f MB (target < 5 MB)\n", (peak - rss_before) / 1024.0);
  else
    std::fprintf(stderr, "peak RSS growth          unavailable (cannot reset VmHWM)\n");
  std::fprintf(stderr, "RSS growth after         %.2f MB\n", (rss_after - rss_before) / 1024.0);
  const bool ok = outcome == capture::EndStageOutcome::Reported && peak_reset && (peak - rss_before) < 5 * 1024;
  return ok ? 0 : 1;
}
