#pragma once
// Failures of the serial port layer, sorted into the kinds by which the
// serial listener decides what a failure means.

#include <string>
#include <string_view>

namespace corvana {

enum class SerialErrorKind {
  AccessRefused,  // the port exists but may not be opened now (rights, busy, held by another handle)
  Missing,        // no such port, or it cannot be opened at all
  DeviceGone,     // the device went away after the open (hang-up, end of file, I/O error)
  Other,          // anything else: not a terminal, time-outs, unexpected errors
  NotOpen,        // the handle has been closed
};

struct SerialError {
  SerialErrorKind kind = SerialErrorKind::Other;
  std::string text;  // the operation and the system's message, for diagnostics
};

std::string_view to_string(SerialErrorKind kind);

}  // namespace corvana
