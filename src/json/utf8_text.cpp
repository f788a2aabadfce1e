/*
 * Turns untrusted bytes into code points or into well-formed UTF-8. Both public readers run the
 * same decode loop and differ only in what they do with a broken part: one skips it, the other
 * writes U+FFFD. encode_utf8 is the reverse step, which the replacing reader uses to write each
 * valid code point back.
 */
#include "json/utf8_text.h"

namespace corvana::json {

namespace {

// Calls on_code_point for every valid sequence and on_invalid once for every
// maximal broken part (a byte that cannot start a sequence, or a sequence cut
// short at the byte that broke it).
template <class OnCodePoint, class OnInvalid>
void decode(std::string_view bytes, OnCodePoint on_code_point, OnInvalid on_invalid) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      on_code_point(static_cast<char32_t>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the first continuation byte, which
    // excludes overlong forms, surrogates and values above U+10FFFF.
    int continuation = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t code_point = 0;
    // C0 and C1 are left to the last branch, as they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      code_point = lead & 0x0F;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      code_point = lead & 0x07;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      on_invalid();
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < continuation; ++k) {
      if (j >= n) {
        complete = false;
        break;
      }
      const auto byte = static_cast<unsigned char>(bytes[j]);
      // The narrowed range holds for the first continuation byte only and is widened again after
      // it. E2 82 AC builds 0x2, then 0x82, then 0x20AC.
      if (byte < lower || byte > upper) {
        complete = false;
        break;
      }
      code_point = (code_point << 6) | (byte & 0x3F);
      ++j;
      lower = 0x80;
      upper = 0xBF;
    }
    if (complete)
      on_code_point(code_point);
    else
      on_invalid();
    // j stands on the byte that broke the sequence, which is read again as a possible lead. E2 82
    // 41 thus gives one broken part and then 'A'. Since j is at least i + 1, the loop moves on
    // every time.
    i = j;
  }
}

}  // namespace

std::u32string decode_utf8_dropping_invalid(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  decode(bytes, [&](char32_t cp) { out.push_back(cp); }, [] {});
  return out;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  // Only a first guess at the size: a lone FF grows from one byte to three.
  out.reserve(bytes.size());
  decode(bytes, [&](char32_t cp) { out += encode_utf8(cp); }, [&] { out += "\xEF\xBF\xBD"; });
  return out;
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

}  // namespace corvana::json
