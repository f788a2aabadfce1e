#pragma once
// UTF-8 (the program's strings) to and from UTF-16 (Windows' wide calls).
// Windows only.
//
// Thread contract: pure functions.

#include <string>
#include <string_view>

namespace corvana {

std::string utf8_of(std::wstring_view text);
// Invalid UTF-8 turns into replacement characters.
std::wstring wide_of(std::string_view text);
// Invalid UTF-8 is refused (false): for a file name, a replacement character
// would name another file.
bool strict_wide_of(std::string_view text, std::wstring& out);

}  // namespace corvana
