#pragma once
// What the progress window shows while the installer downloads, and when it
// has to change.
//
// With a usable "content-length" the bar and the label show the whole
// percentage received (truncated); a body longer than announced lets the
// label pass "100%" while the bar stays full. Without one (or with a length
// of 0) the label shows the bytes received, such as "1.2 MB", and the bar has
// no value. A view is reported only when the window would change, so a fast
// download does not repaint once per chunk.
//
// Thread contract: one instance per download, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvana::update {

struct ProgressView {
  std::optional<int> bar;  // 0 to 100; unset when the size is unknown
  std::string label;       // "42%" or "1.2 MB"

  bool operator==(const ProgressView&) const = default;
};

// Bytes in decimal units with one truncated decimal: "999 B", "1.0 KB",
// "1.2 MB", "3.4 GB".
std::string format_bytes(std::uint64_t bytes);

class ProgressTracker {
 public:
  // What the window shows before the first chunk.
  static ProgressView initial_view() { return {0, "0%"}; }

  // Counts a chunk; returns the new view when it differs from the last one.
  std::optional<ProgressView> add(std::size_t chunk_bytes,
                                  std::optional<std::uint64_t> content_length);

  std::uint64_t received() const { return received_; }

 private:
  std::uint64_t received_ = 0;
  ProgressView shown_ = initial_view();
};

}  // namespace corvana::update
