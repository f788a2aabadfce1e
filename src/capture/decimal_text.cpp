/*
 * Formats integers as decimal text through a stack buffer.
 */
#include "capture/decimal_text.h"

#include <charconv>

namespace corvana::capture {

void append_decimal(std::string& out, long long value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string decimal_text(long long value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

}  // namespace corvana::capture
