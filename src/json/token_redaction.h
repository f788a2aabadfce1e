#pragma once
// Access tokens kept off the console: every payload a console line shows
// passes through here first.
//
// Every member named "auth_token" is removed, at any depth of the value and
// inside any JSON text carried in a string (a web page may send its payload
// double-encoded, or as one string). Such a string is read with the same
// nesting limit as the packet itself; one that looks like JSON ('{', '[' or
// '"' first) but cannot be read within that limit stays as it came, with
// the value after each "auth_token": masked, so what a web page sent is
// still there to read. What is not a token stays as it was, apart from the
// compact spacing of a re-written nested text; the console's scrubber then
// masks the secrets it knows in the whole line.
//
// Thread contract: pure functions; no recursion deeper than the nesting
// limit, whatever the input.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvana::json {

using Payload = nlohmann::ordered_json;

// Shown instead of a value deeper than the nesting limit (one built by the
// program itself, since no outside text that deep is ever parsed).
inline constexpr const char* kTooDeep = "<too deep>";

// `value` without its tokens; kTooDeep in its place when it nests deeper
// than the limit. (Passing a value that deep by copy would already recurse:
// move it in.)
Payload without_tokens(Payload value);

// The console form of an event's payload: "None" when the event carried
// none, otherwise the compact JSON text of without_tokens(*payload), with
// invalid UTF-8 replaced rather than thrown over.
std::string redacted_text(const std::optional<Payload>& payload);

}  // namespace corvana::json
