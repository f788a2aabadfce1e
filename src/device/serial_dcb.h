#pragma once
// The line settings a Windows port gets at its open, as a pure function of
// what the port had before, so that every field can be checked without a
// port.
//
// The device's frames carry every byte value as data, so nothing on the line
// may be taken as a control: no XON/XOFF in either direction (0x11 and 0x13
// would be swallowed), no hardware handshake (the adapter's CTS/DSR are not
// wired to anything meaningful and would stall writes), no error or NUL
// replacement, and no abort of reads and writes after a line error. The DTR
// and RTS lines keep a plain level: one the port had stays, a handshake or
// toggle mode becomes "on", which is what a POSIX open leaves them at.
//
// Windows builds only.

#ifdef _WIN32
#include <windows.h>

namespace corvana {

DCB serial_dcb(DCB from);

}  // namespace corvana
#endif  // _WIN32
