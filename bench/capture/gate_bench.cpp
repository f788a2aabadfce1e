// Cost of the capture worker's per-batch processing at 500 samples/s: a
// batch of 50 samples every 0.1 s, thinned to 5 window entries, so one batch
// in ten runs a window step through the stand-in quality library.
//
// The window step's console lines are sent to /dev/null so that the
// terminal stays out of the figures; the results are printed on standard
// error.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "capture/capture_run.h"
#include "capture/ngb_library.h"
#include "platform/settings.h"

namespace {

using namespace corvana;

capture::NgbCall standin() {
  const auto binding = capture::bind_ngb(settings().ngb_library);
  if (!binding) {
    std::fprintf(stderr, "quality library: %s\n", binding.failure.c_str());
    std::exit(1);
  }
  return binding.ngb;
}

capture::ChannelValues sample_at(std::int64_t i) {
  const auto phase = static_cast<std::uint16_t>((i * 37) % 1000);
  return {static_cast<std::uint16_t>(6000 + phase), static_cast<std::uint16_t>(7000 + phase / 2),
          static_cast<std::uint16_t>(8000 + phase / 3)};
}

// The gate alone, per batch of 50 (window steps included on average).
void BM_GateStepPerBatch(benchmark::State& state) {
  capture::QualityGate gate(standin());
  capture::LiveBatch batch;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < 50; ++i, ++n) batch.add(static_cast<int>(n % 131072), sample_at(n));
    state.ResumeTiming();
    benchmark::DoNotOptimize(gate.step(batch.thinned()));
  }
  state.SetLabel("50-sample batches");
}
BENCHMARK(BM_GateStepPerBatch);

// One window step: 750 texts, the library call, three medians.
void BM_WindowStep(benchmark::State& state) {
  capture::QualityGate gate(standin());
  std::vector<capture::ChannelValues> fill;
  for (int i = 0; i < 250; ++i) fill.push_back(sample_at(i));
  gate.step(fill);  // baselines
  std::vector<capture::ChannelValues> slide(fill.begin(), fill.begin() + 50);
  for (auto _ : state) benchmark::DoNotOptimize(gate.step(slide));
}
BENCHMARK(BM_WindowStep);

// Everything the worker does with a batch of 50 except the emission and the
// pause: take into series and batch, build the event, rate.
void BM_WholeBatch(benchmark::State& state) {
  capture::CaptureRun run(standin());
  std::int64_t n = 0;
  for (auto _ : state) {
    run.begin_batch();
    for (int i = 0; i < 50; ++i, ++n) run.take(static_cast<int>(n % 131072), sample_at(n));
    benchmark::DoNotOptimize(run.stream_payload("QX0014567656729").dump());
    benchmark::DoNotOptimize(run.rate_batch());
  }
}
BENCHMARK(BM_WholeBatch);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
