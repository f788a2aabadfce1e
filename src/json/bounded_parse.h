#pragma once
// The one way outside JSON text becomes a value: the nesting is checked
// first (nesting_depth.h), so no value deeper than the limit is ever built.
//
// Thread contract: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/nesting_depth.h"

namespace corvana::json {

enum class ParseFailure { None, TooDeep, Invalid };

template <typename Json>
struct Parsed {
  std::optional<Json> value;
  ParseFailure failure = ParseFailure::None;
  std::string error;  // set exactly when value is empty

  explicit operator bool() const { return value.has_value(); }
};

// The text a refusal for depth carries in every console line.
inline std::string too_deep_text(std::size_t max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

// Parses `text` when it nests at most `max_depth` levels. A parse error
// carries nlohmann's own message (position and reason).
template <typename Json = nlohmann::json>
Parsed<Json> parse_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  if (nesting_depth(text, max_depth) > max_depth)
    return {std::nullopt, ParseFailure::TooDeep, too_deep_text(max_depth)};
  try {
    return {Json::parse(text), ParseFailure::None, {}};
  } catch (const typename Json::exception& e) {
    return {std::nullopt, ParseFailure::Invalid, e.what()};
  }
}

}  // namespace corvana::json
