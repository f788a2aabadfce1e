#pragma once
// A long capture for the end-stage benchmarks: a noisy signal, so that the
// result file has varied digit counts and signs as a real one does.

#include <cstdint>

#include "capture/difference_series.h"

namespace corvana::bench {

inline capture::DifferenceSeries noisy_series(long samples) {
  capture::DifferenceSeries series;
  std::uint32_t state = 12345;
  for (long i = 0; i < samples; ++i) {
    state = state * 1664525u + 1013904223u;
    series.append({static_cast<std::uint16_t>(state >> 18), static_cast<std::uint16_t>((state >> 4) & 0x3FFF),
                   static_cast<std::uint16_t>(8000 + (state & 0xFF))});
  }
  return series;
}

}  // namespace corvana::bench
