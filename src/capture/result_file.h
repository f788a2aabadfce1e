#pragma once
// The capture result file "nadiData.txt": the three difference series as one
// JSON object on one ASCII line, without a line end:
//   {"vata_input": [100, 3, -5], "pitta_input": [], "kapha_input": [7]}
// A key is followed by ": ", members and elements are separated by ", ".
//
// The file is private and written atomically (platform/private_file.h): a
// failed or interrupted write leaves the previous file as it was, and a
// nadiData.txt that is not this user's own regular file is not replaced.
// The series are streamed out, never held as one text; result_text builds
// the same bytes in memory, for an upload when no file could be written.
//
// Thread contract: pure functions of their arguments; the capture worker
// calls them at the capture's end.

#include <optional>
#include <string>
#include <string_view>

#include "capture/difference_series.h"
#include "platform/private_file.h"

namespace corvana::capture {

inline constexpr std::string_view kResultFileName = "nadiData.txt";

// Writes the text of `series` to `sink`.
void write_result_text(FileSink& sink, const DifferenceSeries& series);
// The same text as one string.
std::string result_text(const DifferenceSeries& series);

// Writes the file at `path`. Without a value on success; otherwise the
// reason (for diagnostics; the caller prints the fixed console line).
std::optional<std::string> write_result_file(const std::string& path, const DifferenceSeries& series);

}  // namespace corvana::capture
