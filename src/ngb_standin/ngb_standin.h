#pragma once
// Stand-in for the signal-quality library that is delivered with the
// product. It exists so that the program, its tests and the demo run the
// whole capture path without the delivered component; it makes no claim to
// judge a pulse the way that component does.
//
// Interface (the same as the delivered library):
//   const char* ngb(const char* window)
// `window` is 750 decimal values (0..16383) joined by ", ": 250 of vata,
// then 250 of pitta, then 250 of kapha. The answer is three characters, one
// per channel in that order, '1' good and '0' bad.
//
// Rule, per channel: '1' unless the channel's 250 values are
//  - flat: the range max - min is below kFlatRange, or
//  - clipped: kClippedCount or more values sit at the rails 0 or 16383.
// Input that is not exactly 750 such values (NULL included) gives "000".
//
// The answer lives in a thread-local buffer of the library: valid until the
// same thread calls ngb again; the caller never frees it.
//
// Thread contract: ngb may be called from any thread.

#ifdef _WIN32
#define NGB_STANDIN_EXPORT __declspec(dllexport)
#else
#define NGB_STANDIN_EXPORT __attribute__((visibility("default")))
#endif

namespace corvana::ngb_standin {
inline constexpr int kValuesPerChannel = 250;
inline constexpr int kChannels = 3;
inline constexpr int kMaxValue = 16383;
inline constexpr int kFlatRange = 20;
inline constexpr int kClippedCount = 25;
}  // namespace corvana::ngb_standin

extern "C" NGB_STANDIN_EXPORT const char* ngb(const char* window);
