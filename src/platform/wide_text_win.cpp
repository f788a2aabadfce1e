/*
 * Converts between UTF-8 and UTF-16 by calling the Windows function twice: without a buffer it
 * returns the length needed, then it fills a string of that size.
 */
#include <windows.h>

#include "platform/wide_text.h"

namespace corvana {

std::string utf8_of(std::wstring_view text) {
  // Windows fails a call with length 0, so empty text is answered first.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring wide_of(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  // A failed length call gives 0 and so an empty string; the two bytes of "é" give one unit.
  std::wstring out(static_cast<std::size_t>(chars > 0 ? chars : 0), L'\0');
  if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), chars);
  return out;
}

bool strict_wide_of(std::string_view text, std::wstring& out) {
  out.clear();
  // Without this, the length call's 0 would make empty text count as invalid.
  if (text.empty()) return true;
  const int size = static_cast<int>(text.size());
  const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (chars <= 0) return false;
  out.resize(static_cast<std::size_t>(chars));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), chars) == chars;
}

}  // namespace corvana
