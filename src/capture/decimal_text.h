#pragma once
// Decimal text: base 10, "-" before a negative number, no leading zeros, no
// plus sign. The live stream and the quality library's input carry values in
// this form.
//
// Thread contract: pure functions.

#include <string>

namespace corvana::capture {

// Appends the decimal text of `value` to `out` without a temporary string.
void append_decimal(std::string& out, long long value);

std::string decimal_text(long long value);

}  // namespace corvana::capture
