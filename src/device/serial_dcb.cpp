#include "device/serial_dcb.h"

#ifdef _WIN32

namespace corvana {

DCB serial_dcb(DCB from) {
  DCB dcb = from;
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;  // Windows supports no other mode; some drivers report FALSE
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  if (dcb.fDtrControl != DTR_CONTROL_ENABLE && dcb.fDtrControl != DTR_CONTROL_DISABLE)
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
  if (dcb.fRtsControl != RTS_CONTROL_ENABLE && dcb.fRtsControl != RTS_CONTROL_DISABLE)
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fTXContinueOnXoff = TRUE;  // no XOFF is ever sent, so nothing waits on one
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  // SetCommState refuses equal XON and XOFF characters even with the
  // protocol off, and some drivers report both as 0.
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.fDummy2 = 0;
  dcb.wReserved = 0;
  return dcb;
}

}  // namespace corvana

#endif  // _WIN32
