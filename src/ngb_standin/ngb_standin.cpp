/*
 * Turns the window text into 750 integers and judges each channel's 250 separately, giving one
 * character per channel. Parsing is all or nothing: no channel is judged until the whole text has
 * passed. The values and the answer are thread-local, so concurrent callers share nothing and need
 * no lock.
 */
#include "ngb_standin/ngb_standin.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

using namespace corvana::ngb_standin;

constexpr int kTotal = kValuesPerChannel * kChannels;

// Parses "v, v, ..., v" into exactly kTotal values; false for anything else.
bool parse_window(const char* text, std::array<int, kTotal>& values) {
  const char* p = text;
  for (int i = 0; i < kTotal; ++i) {
    if (i > 0) {
      if (p[0] != ',' || p[1] != ' ') return false;
      p += 2;
    }
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;  // leading zero
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // Tested after each digit, so a long run of digits cannot overflow: 16383 passes, 16384 is
      // refused.
      if (value > kMaxValue) return false;
      ++p;
    }
    values[static_cast<std::size_t>(i)] = value;
  }
  return *p == '\0';
}

char judge_channel(const int* values) {
  const auto [low, high] = std::minmax_element(values, values + kValuesPerChannel);
  if (*high - *low < kFlatRange) return '0';
  const auto clipped =
      std::count_if(values, values + kValuesPerChannel, [](int v) { return v == 0 || v == kMaxValue; });
  if (clipped >= kClippedCount) return '0';
  return '1';
}

}  // namespace

extern "C" const char* ngb(const char* window) {
  thread_local char answer[kChannels + 1];
  thread_local std::array<int, kTotal> values;
  // Copies four bytes, the terminator included, over the answer of this thread's previous call.
  std::memcpy(answer, "000", sizeof answer);
  if (!window || !parse_window(window, values)) return answer;
  for (int c = 0; c < kChannels; ++c) answer[c] = judge_channel(values.data() + c * kValuesPerChannel);
  return answer;
}
