#pragma once
// The pulse-like signal of the simulated device: a systolic peak and a
// smaller dicrotic wave per beat on a baseline that rises after the first
// `low_samples` samples of each stream, so a gate comparing window medians
// with the first window sees a change.

#include "device/frame_encoder.h"

namespace corvana::sim {

inline constexpr int kLowBaseline = 1500;
inline constexpr int kHighBaseline = 7000;

// The three channel words of the `index`-th sample of a stream (0-based).
ChannelWords waveform_sample(long index, long low_samples);

}  // namespace corvana::sim
