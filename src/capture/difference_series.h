#pragma once
// The three difference series of one capture (vata, pitta, kapha): per
// sample, each channel's value minus the same channel's value in the sample
// taken just before it; the first sample of a capture is compared with 0.
// Sample numbers play no part, so a lost frame leaves no gap.
//
// Channel values are 14-bit (0..16383), so every difference fits in 16 bits.
// The entries are kept in 16-bit cells in blocks that never move: a long
// capture costs 6 bytes per sample and no reallocation copies the series.
//
// Thread contract: not synchronised; owned by the capture worker, which also
// reads it at the capture's end.

#include <cstddef>
#include <cstdint>

#include "capture/int16_column.h"

namespace corvana::capture {

// One instant of the three channels as the device reports them (0..16383).
struct ChannelValues {
  std::uint16_t vata = 0;
  std::uint16_t pitta = 0;
  std::uint16_t kapha = 0;
};

class DifferenceSeries {
 public:
  using Entries = Int16Column;

  static constexpr int kMaxChannelValue = 16383;

  // Appends one sample. Values above 16383 cannot come from the device; they
  // are taken as 16383 so that an entry never leaves the 16-bit range.
  void append(ChannelValues values);

  // Empties the series and forgets the previous values (start of a capture).
  void clear();

  std::size_t size() const { return vata_.size(); }
  bool empty() const { return vata_.empty(); }

  const Entries& vata() const { return vata_; }
  const Entries& pitta() const { return pitta_; }
  const Entries& kapha() const { return kapha_; }

 private:
  Entries vata_;
  Entries pitta_;
  Entries kapha_;
  ChannelValues previous_;
};

}  // namespace corvana::capture
