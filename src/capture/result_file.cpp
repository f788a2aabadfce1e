/*
 * Turns the three series into JSON text through one template, so the file and the in-memory string
 * get the same bytes. render() fills a small buffer and passes it to a callable, which either
 * writes to the sink or appends to a string. The view it passes is valid only during that call, as
 * the buffer is then cleared and reused.
 */
#include "capture/result_file.h"

#include "capture/decimal_text.h"

namespace corvana::capture {
namespace {

// Renders into a small buffer and hands it on in pieces, so the text of a
// long capture is never built whole.
template <typename Out>
void render(Out&& out, const DifferenceSeries& series) {
  std::string piece;
  piece.reserve(4096);
  auto spill = [&] {
    out(piece);
    piece.clear();
  };
  auto member = [&](std::string_view key, const DifferenceSeries::Entries& entries, bool first) {
    if (!first) piece += ", ";
    piece += '"';
    piece += key;
    piece += "\": [";
    bool first_entry = true;
    for (std::int16_t e : entries) {
      if (!first_entry) piece += ", ";
      first_entry = false;
      append_decimal(piece, e);
      // An entry adds at most 8 bytes (", -32768"), so spilling at 4000 stays within the 4096
      // reserved.
      if (piece.size() >= 4000) spill();
    }
    piece += ']';
  };
  piece += '{';
  member("vata_input", series.vata(), true);
  member("pitta_input", series.pitta(), false);
  member("kapha_input", series.kapha(), false);
  piece += '}';
  spill();
}

}  // namespace

void write_result_text(FileSink& sink, const DifferenceSeries& series) {
  render([&](std::string_view piece) { sink.write(piece); }, series);
}

std::string result_text(const DifferenceSeries& series) {
  std::string text;
  render([&](std::string_view piece) { text.append(piece); }, series);
  return text;
}

std::optional<std::string> write_result_file(const std::string& path, const DifferenceSeries& series) {
  return write_private_file(path, [&series](FileSink& sink) {
    write_result_text(sink, series);
    // Write errors need no check here: the sink remembers them and write_private_file sees them at
    // its final flush.
    return true;
  });
}

}  // namespace corvana::capture
