/*
 * Gives each serial error kind a short fixed text.
 */
#include "device/serial_error.h"

namespace corvana {

std::string_view to_string(SerialErrorKind kind) {
  switch (kind) {
    case SerialErrorKind::AccessRefused: return "access refused";
    case SerialErrorKind::Missing: return "missing";
    case SerialErrorKind::DeviceGone: return "device gone";
    case SerialErrorKind::Other: return "other";
    case SerialErrorKind::NotOpen: return "not open";
  }
  // Reached only by a value outside the listed kinds, which reads as "other".
  return "other";
}

}  // namespace corvana
