#pragma once
// The signal-quality library and its entry point `ngb`.
//
// The library is delivered beside the program (settings().ngb_library: the
// program's own folder unless CORVANA_NGB_LIBRARY names another absolute
// path). It is loaded the first time a capture needs it and then kept for
// the rest of the process; a failed load is not remembered, so the next
// capture tries again once the file is in place.
//
// Thread contract: bind_ngb() may be called from any thread; the loaded
// library stays valid until the process ends.

#include <string>
#include <string_view>

namespace corvana::capture {

// `ngb`: one NUL-terminated byte string in (the window's 750 values), one out
// (a verdict character per channel). The answer's memory is the library's.
using NgbFunction = const char* (*)(const char*);

inline constexpr const char* kNgbSymbol = "ngb";

// Status text shown when the library is unusable; the failure follows it.
inline constexpr std::string_view kUnavailableStatus = "Signal quality check unavailable: ";

struct NgbBinding {
  NgbFunction ngb = nullptr;  // set when the library is usable
  std::string failure;        // why it is not, otherwise

  explicit operator bool() const { return ngb != nullptr; }
};

// Loads the library at `path` once and binds `ngb`.
NgbBinding bind_ngb(const std::string& path);

}  // namespace corvana::capture
