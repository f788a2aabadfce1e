#pragma once
// UTF-8 checks for text that comes from outside (the quality library's answer,
// an upload's answer) and is not trusted to be well formed.
//
// Thread contract: pure functions.

#include <string>
#include <string_view>

namespace corvana::json {

// Decodes `bytes` as UTF-8 and drops every byte that does not belong to a
// valid sequence (stray continuation bytes, truncated or overlong sequences,
// surrogates, code points above U+10FFFF). A broken sequence is dropped up to
// the byte that broke it, and decoding resumes at that byte.
std::u32string decode_utf8_dropping_invalid(std::string_view bytes);

// `bytes` unchanged when they are valid UTF-8; otherwise each broken part is
// replaced by U+FFFD, so that the text can travel in JSON.
std::string utf8_with_replacement(std::string_view bytes);

// The UTF-8 bytes of one code point (as decoded above, so always valid).
std::string encode_utf8(char32_t code_point);

}  // namespace corvana::json
