// What the outbox costs a one-hour capture at its end stage.
//
// Builds the difference series of one hour at 500 samples/s (1.8 million
// samples per channel) and measures, on this machine's disk:
//  - the extra bytes written: the saved copy (<stem>.json and <stem>.form)
//    beside nadiData.txt;
//  - the extra time of saving it (two private files, each synced, and the
//    folder synced), against writing nadiData.txt alone;
//  - the whole end stage against the local HTTPS backend with and without
//    the outbox (median of a few runs each), the copy removed again after
//    the delivered upload.
//
// Usage: capture_outbox_cost [seconds_of_capture=3600] [samples_per_second=500] [runs=3]
// Target: extra time at the end stage below 1 s.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/end_stage.h"
#include "noisy_series.h"
#include "outbox/outbox.h"
#include "capture/result_file.h"
#include "support/https_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvana;
  namespace fs = std::filesystem;
  const long seconds = argc > 1 ? std::atol(argv[1]) : 3600;
  const long rate = argc > 2 ? std::atol(argv[2]) : 500;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  test::HttpsBackend backend;
  backend.set_route(std::string(outbox::kUploadPath), 200, R"({"status":1})");
  net::HttpsClient client(backend.ca_file());
  const std::string cache = backend.dir() + "/cache";
  fs::create_directories(cache);
  const outbox::Outbox outbox(cache);

  const capture::DifferenceSeries series = bench::noisy_series(seconds * rate);
  capture::EndStageRequest request;
  request.result_path = cache + "/nadiData.txt";
  request.backend_url = backend.url();
  request.serno = "QX10427";
  request.record = {"42", "token", "7", "9001", "3"};
  request.timeout = std::chrono::seconds(60);
  const auto emit = [](std::string_view, const nlohmann::ordered_json&) { return true; };

  // The two writes on their own.
  std::vector<double> result_file, saved_copy;
  std::uintmax_t extra_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (auto failure = capture::write_result_file(request.result_path, series)) {
      std::fprintf(stderr, "cannot write the result file: %s\n", failure->c_str());
      return 1;
    }
    result_file.push_back(seconds_since(start));
    start = Clock::now();
    const auto saved = outbox.save(
        [&series](FileSink& sink) {
          capture::write_result_text(sink, series);
          return true;
        },
        capture::upload_fields(request.record), request.serno);
    saved_copy.push_back(seconds_since(start));
    if (!saved.capture) {
      std::fprintf(stderr, "cannot save: %s\n", saved.failure.c_str());
      return 1;
    }
    extra_bytes = fs::file_size(saved.capture->json_path) + fs::file_size(outbox.dir() + "/" + saved.capture->stem + ".form");
    outbox.remove(saved.capture->stem);
  }

  // The whole stage, uploads included.
  std::vector<double> without, with;
  bool all_reported = true;
  for (int i = 0; i < runs; ++i) {
    for (const outbox::Outbox* box : {static_cast<const outbox::Outbox*>(nullptr), &outbox}) {
      request.outbox = box;
      const auto start = Clock::now();
      const auto result = capture::run_end_stage(series, request, client, emit);
      (box ? with : without).push_back(seconds_since(start));
      all_reported = all_reported && result.outcome == capture::EndStageOutcome::Reported;
    }
  }
  const auto nadi_bytes = fs::file_size(request.result_path);
  const double extra_stage = median(with) - median(without);

  std::fprintf(stderr, "samples per channel        %ld (%ld s at %ld/s)\n", seconds * rate, seconds, rate);
  std::fprintf(stderr, "nadiData.txt               %.1f MB, written in %.3f s (median)\n", nadi_bytes / 1e6,
               median(result_file));
  std::fprintf(stderr, "outbox copy, extra bytes   %.1f MB (%ju bytes), saved in %.3f s (median)\n",
               extra_bytes / 1e6, extra_bytes, median(saved_copy));
  std::fprintf(stderr, "end stage without outbox   %.3f s (median of %d)\n", median(without), runs);
  std::fprintf(stderr, "end stage with outbox      %.3f s (median of %d)\n", median(with), runs);
  std::fprintf(stderr, "extra time at the stage    %.3f s (target < 1 s)\n", extra_stage);
  std::fprintf(stderr, "outbox left empty          %s\n", outbox.count() == 0 ? "yes" : "NO");
  return all_reported && outbox.count() == 0 && extra_stage < 1.0 ? 0 : 1;
}
