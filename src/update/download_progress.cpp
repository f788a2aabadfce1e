/*
 * Adds up the received bytes and turns the total into a bar value and a label, handing out a view
 * only when it differs from the last one.
 */
#include "update/download_progress.h"

#include <algorithm>
#include <array>

namespace corvana::update {

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 5> units = {"KB", "MB", "GB", "TB", "PB"};
  std::uint64_t unit = 1000;
  std::size_t index = 0;
  // For 1,234,567 bytes the loop stops at unit 1,000,000 ("MB"); dividing by 100,000 then gives 12
  // tenths, shown as "1.2 MB".
  while (index + 1 < units.size() && bytes / unit >= 1000) {
    unit *= 1000;
    ++index;
  }
  // Tenths, truncated, so the shown value never runs ahead of what arrived.
  const std::uint64_t tenths = bytes / (unit / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[index];
}

std::optional<ProgressView> ProgressTracker::add(std::size_t chunk_bytes,
                                                 std::optional<std::uint64_t> content_length) {
  received_ += chunk_bytes;
  ProgressView view;
  if (content_length && *content_length > 0) {
    // Multiplied first, since integer division would otherwise give 0 until the end: 420 of 1,000
    // bytes gives 42.
    const std::uint64_t percent = received_ * 100 / *content_length;
    view.bar = static_cast<int>(std::min<std::uint64_t>(percent, 100));
    view.label = std::to_string(percent) + "%";
  } else {
    view.label = format_bytes(received_);
  }
  // shown_ starts as the initial view, so a first chunk below one percent reports nothing.
  if (view == shown_) return std::nullopt;
  shown_ = view;
  return view;
}

}  // namespace corvana::update
