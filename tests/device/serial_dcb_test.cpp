// The line settings a Windows port gets at its open, starting from the worst
// a previous user of the port can leave behind: XON/XOFF in both directions
// (which swallows the 0x11 and 0x13 bytes of the device's frames), every
// hardware handshake, parity, replacement characters and abort on error.
#include <gtest/gtest.h>

#include "device/serial_dcb.h"

namespace corvana {
namespace {

DCB port_left_with_flow_control() {
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fBinary = FALSE;
  dcb.fParity = TRUE;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fOutxDsrFlow = TRUE;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fDsrSensitivity = TRUE;
  dcb.fTXContinueOnXoff = FALSE;
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  dcb.fErrorChar = TRUE;
  dcb.fNull = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fAbortOnError = TRUE;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.XonChar = 0;  // as some drivers report them; SetCommState refuses equal characters
  dcb.XoffChar = 0;
  dcb.ErrorChar = '?';
  dcb.EofChar = 0x1A;
  dcb.EvtChar = '\n';
  return dcb;
}

TEST(SerialDcb, EveryByteValuePassesWhateverThePortWasLeftWith) {
  const DCB dcb = serial_dcb(port_left_with_flow_control());
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, 115200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fParity);
  // No XON/XOFF either way.
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  // No hardware flow control: nothing waits on CTS or DSR, and neither DTR
  // nor RTS follows the input queue.
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutxDsrFlow);
  EXPECT_FALSE(dcb.fDsrSensitivity);
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
  // Bytes are neither replaced nor dropped, and a line error does not stop
  // every later read until it is cleared.
  EXPECT_FALSE(dcb.fErrorChar);
  EXPECT_FALSE(dcb.fNull);
  EXPECT_FALSE(dcb.fAbortOnError);
  // What SetCommState checks even with the protocols off.
  EXPECT_NE(dcb.XonChar, dcb.XoffChar);
  EXPECT_EQ(dcb.fDummy2, 0u);
  EXPECT_EQ(dcb.wReserved, 0);
}

TEST(SerialDcb, ModemLinesKeepAPlainLevelAndLoseAnyHandshake) {
  struct Case {
    const char* what;
    DWORD dtr_from, dtr_to;
    DWORD rts_from, rts_to;
  };
  const Case cases[] = {
      {"handshake", DTR_CONTROL_HANDSHAKE, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE},
      {"rts_toggles_while_sending", DTR_CONTROL_ENABLE, DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, RTS_CONTROL_ENABLE},
      {"both_on", DTR_CONTROL_ENABLE, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      // A line its user keeps low stays low: raising it could reset a device.
      {"both_off", DTR_CONTROL_DISABLE, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DCB from = port_left_with_flow_control();
    from.fDtrControl = c.dtr_from;
    from.fRtsControl = c.rts_from;
    const DCB dcb = serial_dcb(from);
    EXPECT_EQ(dcb.fDtrControl, c.dtr_to);
    EXPECT_EQ(dcb.fRtsControl, c.rts_to);
  }
}

}  // namespace
}  // namespace corvana
