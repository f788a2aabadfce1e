// How the Windows port sorts the system's error codes. DeviceGone from a
// read or a write is what ends a capture as a lost device; the same code can
// mean something else at the open.
#include <gtest/gtest.h>

#include <windows.h>

#include "device/serial_error_win.h"

namespace corvana {
namespace {

TEST(WindowsSerialErrors, ARemovedAdapterIsALostDeviceAndABusyPortIsNot) {
  struct Case {
    DWORD code;
    const char* what;
    SerialErrorKind at_open;
    SerialErrorKind in_io;
  };
  using K = SerialErrorKind;
  const Case cases[] = {
      // Another handle holds the port at the open; after it, the driver of a
      // pulled adapter refuses every request with the same code.
      {ERROR_ACCESS_DENIED, "access denied", K::AccessRefused, K::DeviceGone},
      {ERROR_SHARING_VIOLATION, "sharing violation", K::AccessRefused, K::Other},
      {ERROR_BUSY, "busy", K::AccessRefused, K::Other},
      {ERROR_FILE_NOT_FOUND, "no such port", K::Missing, K::Other},
      {ERROR_PATH_NOT_FOUND, "no such path", K::Missing, K::Other},
      {ERROR_DEV_NOT_EXIST, "device does not exist", K::Missing, K::DeviceGone},
      // The codes of a removal (and of a pseudo-terminal behind Wine's COM
      // port whose other end closed).
      {ERROR_NOT_READY, "not ready", K::Other, K::DeviceGone},
      {ERROR_BAD_COMMAND, "bad command", K::Other, K::DeviceGone},
      {ERROR_GEN_FAILURE, "general failure", K::Other, K::DeviceGone},
      {ERROR_DEVICE_NOT_CONNECTED, "not connected", K::Other, K::DeviceGone},
      {ERROR_DEVICE_REMOVED, "removed", K::Other, K::DeviceGone},
      {ERROR_OPERATION_ABORTED, "pending request aborted", K::Other, K::DeviceGone},
      // Faults of the call or time-outs: the device may well be there.
      {ERROR_INVALID_PARAMETER, "invalid parameter", K::Other, K::Other},
      {ERROR_INVALID_HANDLE, "invalid handle", K::Other, K::Other},
      {ERROR_SEM_TIMEOUT, "semaphore time-out", K::Other, K::Other},
      {ERROR_COUNTER_TIMEOUT, "write time-out", K::Other, K::Other},
      {ERROR_SUCCESS, "no error", K::Other, K::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.code) + ")");
    EXPECT_EQ(to_string(windows_open_error_kind(c.code)), to_string(c.at_open));
    EXPECT_EQ(to_string(windows_io_error_kind(c.code)), to_string(c.in_io));
  }
}

}  // namespace
}  // namespace corvana
