/*
 * Turns samples into per-channel differences, remembering the last sample between calls.
 */
#include "capture/difference_series.h"

#include <algorithm>

namespace corvana::capture {
namespace {

int clamp_value(std::uint16_t value) {
  return std::min<int>(value, DifferenceSeries::kMaxChannelValue);
}

// With both operands clamped the result stays within -16383..16383: 20000 after 100 gives 16383 -
// 100 = 16283.
std::int16_t difference(std::uint16_t value, std::uint16_t previous) {
  return static_cast<std::int16_t>(clamp_value(value) - clamp_value(previous));
}

}  // namespace

void DifferenceSeries::append(ChannelValues values) {
  vata_.push_back(difference(values.vata, previous_.vata));
  pitta_.push_back(difference(values.pitta, previous_.pitta));
  kapha_.push_back(difference(values.kapha, previous_.kapha));
  // Kept unclamped; difference() clamps it at the next sample.
  previous_ = values;
}

void DifferenceSeries::clear() {
  vata_.clear();
  pitta_.clear();
  kapha_.clear();
  previous_ = {};
}

}  // namespace corvana::capture
