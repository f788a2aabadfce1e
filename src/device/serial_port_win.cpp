// Windows serial ports ("COM<n>") through CreateFile and COMMTIMEOUTS.
// COM ports are exclusive by nature: a second CreateFile is refused with
// ERROR_ACCESS_DENIED while a handle is open.
#include "device/serial_port.h"

#ifdef _WIN32

#include <windows.h>

#include <utility>

#include "device/serial_dcb.h"

namespace corvana {
namespace {

SerialError failure(SerialErrorKind kind, const std::string& what, DWORD code) {
  return SerialError{kind, what + ": Windows error " + std::to_string(code)};
}

SerialErrorKind open_error_kind(DWORD code) {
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

// Codes a USB serial driver gives once its device has been removed.
SerialErrorKind io_error_kind(DWORD code) {
  switch (code) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_ACCESS_DENIED:
      return SerialErrorKind::DeviceGone;
    default:
      return SerialErrorKind::Other;
  }
}

SerialError not_open(const std::string& what) {
  return SerialError{SerialErrorKind::NotOpen, what + ": port is not open"};
}

DWORD millis(const SerialPort::Timeout& timeout) {
  return timeout ? static_cast<DWORD>(timeout->count()) : 0;  // 0: no time limit
}

// Reads return after the whole count or the total time-out; writes fail
// after the write time-out. Zero means "no limit" for both. With `available`
// a read returns as soon as any byte is queued, with what is queued, or with
// nothing once the read time-out has passed (the documented combination of
// MAXDWORD, MAXDWORD and a constant).
bool apply_timeouts(HANDLE h, const SerialPort::Timeout& read, const SerialPort::Timeout& write,
                    bool available = false) {
  COMMTIMEOUTS t{};
  const DWORD read_ms = millis(read);
  const bool any_byte = available && read_ms > 0 && read_ms < MAXDWORD;
  t.ReadIntervalTimeout = any_byte ? MAXDWORD : 0;
  t.ReadTotalTimeoutMultiplier = any_byte ? MAXDWORD : 0;
  t.ReadTotalTimeoutConstant = read_ms;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = millis(write);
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
    return failure(open_error_kind(code), "open " + name, code);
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
  if (!apply_timeouts(h, port.read_timeout_, port.write_timeout_))
    return failure(SerialErrorKind::Other, "SetCommTimeouts " + name, GetLastError());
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
  if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    const DWORD code = GetLastError();
    return failure(io_error_kind(code), "write " + name_, code);
  }
  if (written < bytes.size()) return SerialError{SerialErrorKind::Other, "write " + name_ + ": timed out"};
  return std::nullopt;
}

std::optional<SerialError> SerialPort::set_baud_rate(std::uint32_t baud) {
  if (!handle_) return not_open("set baud rate " + name_);
  const HANDLE h = static_cast<HANDLE>(handle_);
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(h, &dcb)) return failure(io_error_kind(GetLastError()), "GetCommState " + name_, GetLastError());
  dcb.BaudRate = baud;
  if (!SetCommState(h, &dcb)) return failure(io_error_kind(GetLastError()), "SetCommState " + name_, GetLastError());
  return std::nullopt;
}

std::optional<SerialError> SerialPort::set_read_timeout(std::chrono::milliseconds timeout) {
  if (!handle_) return not_open("set read timeout " + name_);
  read_timeout_ = timeout;
  if (!apply_timeouts(static_cast<HANDLE>(handle_), read_timeout_, write_timeout_, reads_available_))
    return failure(io_error_kind(GetLastError()), "SetCommTimeouts " + name_, GetLastError());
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
  if (!use_read_mode(available)) {
    result.error = failure(io_error_kind(GetLastError()), "SetCommTimeouts " + name_, GetLastError());
    return result;
  }
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), into.data(), static_cast<DWORD>(into.size()), &got, nullptr)) {
    const DWORD code = GetLastError();
    result.error = failure(io_error_kind(code), "read " + name_, code);
  }
  result.count = got;
  return result;
}

bool SerialPort::hung_up() const {
  if (!handle_) return false;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(static_cast<HANDLE>(handle_), &errors, &status)) return false;
  return io_error_kind(GetLastError()) == SerialErrorKind::DeviceGone;
}

}  // namespace corvana

#endif  // _WIN32
