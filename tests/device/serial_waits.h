#pragma once
// The waits the serial tests run with. On POSIX every test runs with both:
// poll() as LINUX uses it and select() as MAC does (macOS's poll() does not
// support devices). A Windows port waits inside the system and ignores the
// choice, so there each test runs once, named for the COM port it uses.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "device/serial_port.h"

namespace corvana {

// For failure messages (found by argument-dependent lookup).
inline void PrintTo(SerialWait wait, std::ostream* out) { *out << (wait == SerialWait::Poll ? "poll()" : "select()"); }

}  // namespace corvana

namespace corvana::test {

inline auto serial_waits() {
#ifdef _WIN32
  return ::testing::Values(SerialWait::Poll);
#else
  return ::testing::Values(SerialWait::Poll, SerialWait::Select);
#endif
}

inline std::string serial_wait_name(const ::testing::TestParamInfo<SerialWait>& wait) {
#ifdef _WIN32
  (void)wait;
  return "ComPort";
#else
  return wait.param == SerialWait::Poll ? "Poll" : "Select";
#endif
}

}  // namespace corvana::test
