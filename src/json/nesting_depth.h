#pragma once
// How deeply a JSON text nests, found without building any value.
//
// Every value read from outside is checked with this before it is parsed:
// nlohmann's parser is iterative, but copying, dumping and comparing a value
// recurse once per level, so a hostile text of 100,000 brackets (200 KB)
// would overflow a thread's stack long after the parse succeeded. Keeping
// every value at most kMaxJsonDepth deep bounds all of that recursion.
//
// Thread contract: pure functions.

#include <cstddef>
#include <string_view>

namespace corvana::json {

// Deepest nesting accepted: each '[' or '{' opens one level.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The deepest level of '[' and '{' outside string literals in `text`, but
// the scan stops as soon as it passes `stop_above` (so the cost of a hostile
// text ends there) and then returns stop_above + 1. For every text the
// parser accepts this is exactly the depth of the value it builds; for
// malformed text it is an estimate that never makes the parse unsafe.
std::size_t nesting_depth(std::string_view text, std::size_t stop_above = kMaxJsonDepth);

}  // namespace corvana::json
