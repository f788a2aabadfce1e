#pragma once
// How a JSON value the backend sent is written into a form field or a
// console line: a text as it stands, anything else in its JSON form (so the
// user id 42 becomes "42").
//
// Thread contract: pure function.

#include <string>

#include <nlohmann/json.hpp>

namespace corvana::account {

inline std::string json_as_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace corvana::account
