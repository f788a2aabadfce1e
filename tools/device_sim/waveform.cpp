#include "waveform.h"

#include <algorithm>
#include <cmath>

namespace corvana::sim {
namespace {

constexpr double kBeatSamples = 400.0;  // 0.8 s at 500 samples/s

double beat(double phase) {
  const auto bump = [](double x, double centre, double width) {
    const double d = (x - centre) / width;
    return std::exp(-d * d);
  };
  return bump(phase, 0.15, 0.05) + 0.4 * bump(phase, 0.45, 0.08);
}

std::uint16_t channel(long index, int baseline, double offset, double amplitude) {
  double phase = std::fmod(static_cast<double>(index) / kBeatSamples + offset, 1.0);
  const double value = baseline + amplitude * beat(phase);
  return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0L, 16383L));
}

}  // namespace

ChannelWords waveform_sample(long index, long low_samples) {
  const int baseline = index < low_samples ? kLowBaseline : kHighBaseline;
  ChannelWords words{channel(index, baseline, 0.00, 900.0), channel(index, baseline, 0.05, 700.0),
                     channel(index, baseline, 0.10, 500.0)};
  // The receiver drops the two top bits of every word; the device need not
  // keep them clear.
  words.vata = static_cast<std::uint16_t>(words.vata | ((index & 1) ? 0x8000 : 0x4000));
  return words;
}

}  // namespace corvana::sim
