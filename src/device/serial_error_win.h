#pragma once
// How the Windows error codes of the serial calls sort into SerialErrorKind.
//
// The same code means different things before and after the open: a
// refused CreateFile with ERROR_ACCESS_DENIED is a port held by another
// handle, while a read or write that gets it is a USB serial adapter that
// was pulled out (its driver fails every request on the open handle).
// DeviceGone from the I/O side is what ends a capture as lost, the way an
// unplug (EIO, ENXIO, end of file) does on POSIX.
//
// Windows builds only. Pure functions; any thread.

#ifdef _WIN32
#include "device/serial_error.h"

namespace corvana {

// For a failed CreateFile on "\\.\COM<n>".
SerialErrorKind windows_open_error_kind(unsigned long code);

// For a failed ReadFile, WriteFile or comm call on an open port.
SerialErrorKind windows_io_error_kind(unsigned long code);

}  // namespace corvana
#endif  // _WIN32
