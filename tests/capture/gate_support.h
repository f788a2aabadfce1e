#pragma once
// Helpers for the capture tests: window entries and a scripted quality
// library.

#include <cstddef>
#include <string>
#include <vector>

#include "capture/difference_series.h"
#include "capture/quality_gate.h"

namespace corvana::capture::support {

inline std::vector<ChannelValues> entries(std::size_t n, std::uint16_t vata, std::uint16_t pitta,
                                          std::uint16_t kapha) {
  return std::vector<ChannelValues>(n, ChannelValues{vata, pitta, kapha});
}

inline std::vector<ChannelValues> entries(std::size_t n, std::uint16_t all) { return entries(n, all, all, all); }

// A quality library that answers from a script (the last answer repeats)
// and keeps every text it was given.
struct ScriptedNgb {
  std::vector<std::string> answers;
  std::vector<std::string> inputs;
  std::string current;
  std::size_t next = 0;

  NgbCall call() {
    return [this](const char* text) -> const char* {
      inputs.emplace_back(text);
      current = answers.at(next < answers.size() ? next : answers.size() - 1);
      ++next;
      return current.c_str();
    };
  }
};

inline std::vector<std::string> split_values(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(", ", start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 2;
  }
}

}  // namespace corvana::capture::support
