#pragma once
// Helpers of the JSON fuzz targets: a crash on a broken invariant, and the
// depth of a value measured without recursion (the property under test is
// that no recursion ever meets a deep value).
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

namespace corvana::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Json>
std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [v, above] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (above + 1 > deepest) deepest = above + 1;
    for (const auto& child : *v) todo.emplace_back(&child, above + 1);
  }
  return deepest;
}

}  // namespace corvana::fuzz
