// Windows serial ports ("COM<n>") through CreateFile and COMMTIMEOUTS.
// COM ports are exclusive by nature: a second CreateFile is refused with
// ERROR_ACCESS_DENIED while a handle is open.
//
// A read that the time-out ends with nothing is also how a port whose other
// end has gone answers under some drivers (and under Wine, whose COM ports
// sit on terminals): ReadFile succeeds with 0 bytes at every time-out. Such
// a read asks ClearCommError whether the line is still there, so that a lost
// device ends a capture instead of feeding it empty reads for ever.
#include "device/serial_port.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <utility>

#include "device/serial_dcb.h"
#include "device/serial_error_win.h"

namespace corvana {
namespace {

SerialError failure(SerialErrorKind kind, const std::string& what, DWORD code) {
  return SerialError{kind, what + ": Windows error " + std::to_string(code)};
}

// For the call on the open port that just failed. The code is taken first,
// before building the text can overwrite it.
SerialError last_io_failure(const char* call, const std::string& port) {
  const DWORD code = GetLastError();
  return failure(windows_io_error_kind(code), std::string(call) + " " + port, code);
}

SerialError not_open(const std::string& what) {
  return SerialError{SerialErrorKind::NotOpen, what + ": port is not open"};
}

// Reads return after the whole count or the total time-out; writes fail
// after the write time-out. No time-out waits without limit for both; a
// time-out of 0 reads what is queued without waiting. With `available` a
// read returns as soon as any byte is queued, with what is queued, or with
// nothing once the read time-out has passed (the documented combination of
// MAXDWORD, MAXDWORD and a constant below MAXDWORD). Without a time-out that
// constant is a day, after which the caller sees an empty read and reads
// again: values near MAXDWORD overflow in some implementations (Wine returns
// at once). Wine also waits out the whole constant before it returns what
// came; Windows returns at the first byte.
bool apply_timeouts(HANDLE h, const SerialPort::Timeout& read, const SerialPort::Timeout& write,
                    bool available = false) {
  constexpr DWORD kLongest = 24 * 60 * 60 * 1000;
  const auto clamp = [](std::chrono::milliseconds t) {
    return static_cast<DWORD>(std::min<long long>(std::max<long long>(t.count(), 0), kLongest));
  };
  COMMTIMEOUTS t{};
  if (read && read->count() <= 0) {
    t.ReadIntervalTimeout = MAXDWORD;  // with both others 0: take what is queued, at once
  } else if (available) {
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = read ? clamp(*read) : kLongest;
  } else {
    t.ReadTotalTimeoutConstant = read ? clamp(*read) : 0;  // 0 here: no time limit
  }
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = write ? std::max<DWORD>(clamp(*write), 1) : 0;
  return SetCommTimeouts(h, &t) != 0;
}

}  // namespace

// Windows ports wait inside ReadFile/WriteFile with COMMTIMEOUTS.
SerialWait serial_wait_for(Os) { return SerialWait::Poll; }

std::variant<SerialPort, SerialError> SerialPort::open(const std::string& name, Timeout write_timeout,
                                                       SerialWait) {
  // The \\.\ prefix is needed from COM10 on and harmless below.
  const std::string path = "\\\\.\\" + name;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return failure(windows_open_error_kind(code), "open " + name, code);
  }
  SerialPort port;
  port.name_ = name;
  port.write_timeout_ = write_timeout;
  port.handle_ = h;  // from here the destructor closes it on every early return
  DCB current{};
  current.DCBlength = sizeof(current);
  if (!GetCommState(h, &current)) {
    const DWORD code = GetLastError();
    return failure(SerialErrorKind::Other, "GetCommState " + name, code);
  }
  // Every field that decides how bytes pass is set, not only the mode: a
  // port left with XON/XOFF or a handshake by its last user would swallow
  // bytes of the frames or stall.
  DCB wanted = serial_dcb(current);
  if (!SetCommState(h, &wanted)) {
    const DWORD code = GetLastError();
    return failure(SerialErrorKind::Other, "SetCommState " + name, code);
  }
  if (!apply_timeouts(h, port.read_timeout_, port.write_timeout_)) {
    const DWORD code = GetLastError();
    return failure(SerialErrorKind::Other, "SetCommTimeouts " + name, code);
  }
  PurgeComm(h, PURGE_RXCLEAR);  // bytes meant for an earlier holder are not ours
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : name_(std::move(other.name_)),
      read_timeout_(other.read_timeout_),
      write_timeout_(other.write_timeout_),
      handle_(std::exchange(other.handle_, nullptr)),
      reads_available_(other.reads_available_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    read_timeout_ = other.read_timeout_;
    write_timeout_ = other.write_timeout_;
    handle_ = std::exchange(other.handle_, nullptr);
    reads_available_ = other.reads_available_;
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::is_open() const { return handle_ != nullptr; }

void SerialPort::close() noexcept {
  if (!handle_) return;
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

std::optional<SerialError> SerialPort::write(std::span<const std::uint8_t> bytes) {
  if (!handle_) return not_open("write " + name_);
  DWORD written = 0;
  if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return last_io_failure("write", name_);
  if (written < bytes.size()) return SerialError{SerialErrorKind::Other, "write " + name_ + ": timed out"};
  return std::nullopt;
}

std::optional<SerialError> SerialPort::set_baud_rate(std::uint32_t baud) {
  if (!handle_) return not_open("set baud rate " + name_);
  const HANDLE h = static_cast<HANDLE>(handle_);
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(h, &dcb)) return last_io_failure("GetCommState", name_);
  dcb.BaudRate = baud;
  if (!SetCommState(h, &dcb)) return last_io_failure("SetCommState", name_);
  return std::nullopt;
}

std::optional<SerialError> SerialPort::set_read_timeout(std::chrono::milliseconds timeout) {
  if (!handle_) return not_open("set read timeout " + name_);
  read_timeout_ = timeout;
  if (!apply_timeouts(static_cast<HANDLE>(handle_), read_timeout_, write_timeout_, reads_available_))
    return last_io_failure("SetCommTimeouts", name_);
  return std::nullopt;
}

// The time-outs change only when a handle switches between read() and
// read_available(): a capture reads one way throughout.
bool SerialPort::use_read_mode(bool available) {
  if (reads_available_ == available) return true;
  if (!apply_timeouts(static_cast<HANDLE>(handle_), read_timeout_, write_timeout_, available)) return false;
  reads_available_ = available;
  return true;
}

SerialRead SerialPort::read_available(std::span<std::uint8_t> into) { return read_in_mode(into, true); }

SerialRead SerialPort::read(std::span<std::uint8_t> into) { return read_in_mode(into, false); }

SerialRead SerialPort::read_in_mode(std::span<std::uint8_t> into, bool available) {
  SerialRead result;
  if (!handle_) {
    result.error = not_open("read " + name_);
    return result;
  }
  const HANDLE h = static_cast<HANDLE>(handle_);
  if (!use_read_mode(available)) {
    result.error = last_io_failure("SetCommTimeouts", name_);
    return result;
  }
  DWORD got = 0;
  if (!ReadFile(h, into.data(), static_cast<DWORD>(into.size()), &got, nullptr)) {
    result.error = last_io_failure("read", name_);
    result.count = got;
    return result;
  }
  result.count = got;
  if (got == 0 && !into.empty()) {
    // Nothing came within the time-out: a quiet line, or one that is gone.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h, &errors, &status)) {
      const DWORD code = GetLastError();
      if (windows_io_error_kind(code) == SerialErrorKind::DeviceGone)
        result.error = failure(SerialErrorKind::DeviceGone, "read " + name_ + ": the line is gone", code);
    }
  }
  return result;
}

// The handle is synchronous, so Windows queues this call behind a read in
// progress on another thread: it answers once that read returns, within the
// read time-out.
bool SerialPort::hung_up() const {
  if (!handle_) return false;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(static_cast<HANDLE>(handle_), &errors, &status)) return false;
  return windows_io_error_kind(GetLastError()) == SerialErrorKind::DeviceGone;
}

}  // namespace corvana

#endif  // _WIN32
