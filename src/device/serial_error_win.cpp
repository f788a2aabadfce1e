#include "device/serial_error_win.h"

#ifdef _WIN32
#include <windows.h>

namespace corvana {

SerialErrorKind windows_open_error_kind(unsigned long code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialErrorKind::AccessRefused;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
      return SerialErrorKind::Missing;
    default:
      return SerialErrorKind::Other;
  }
}

SerialErrorKind windows_io_error_kind(unsigned long code) {
  switch (code) {
    // What USB serial drivers answer once their device has been removed;
    // the handle stays open but every request on it fails.
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    // Some drivers complete the requests pending at the removal as
    // cancelled; nothing in this program cancels a port's I/O itself.
    case ERROR_OPERATION_ABORTED:
    // The line's other end is gone (a closed pseudo-terminal behind Wine's
    // COM port, a port whose device no longer answers).
    case ERROR_NOT_READY:
      return SerialErrorKind::DeviceGone;
    default:
      return SerialErrorKind::Other;
  }
}

}  // namespace corvana

#endif  // _WIN32
