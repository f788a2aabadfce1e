#pragma once
// The capture result file "nadiData.txt": the three difference series as one
// JSON object on one ASCII line, without a line end:
//   {"vata_input": [100, 3, -5], "pitta_input": [], "kapha_input": [7]}
// A key is followed by ": ", members and elements are separated by ", ".
//
// The text goes to a temporary file in the same folder, is flushed to disk
// and then renamed over the result file, so an interrupted write never
// leaves a truncated file behind; a failed write leaves the previous file
// as it was. The series are streamed out, never held as one text.
//
// Thread contract: pure function of its arguments; the capture worker calls
// it at the capture's end.

#include <optional>
#include <string>
#include <string_view>

#include "capture/difference_series.h"

namespace corvana::capture {

inline constexpr std::string_view kResultFileName = "nadiData.txt";

// Writes the file at `path`. Without a value on success; otherwise the
// reason (for diagnostics; the caller prints the fixed console line).
std::optional<std::string> write_result_file(const std::string& path, const DifferenceSeries& series);

}  // namespace corvana::capture
