// Windows serial ports ("COM<n>") through CreateFile and COMMTIMEOUTS.
//
// COM ports are exclusive by nature on Windows: a second CreateFile is
// refused with ERROR_ACCESS_DENIED while a handle is open. Wine's COM ports
// (terminals behind the prefix's dosdevices links) let any number of handles
// open the same line, and a second reader would split the line's bytes (the
// listener's connection test would even stop a running capture's stream).
// So the ports this process holds are also kept by name, and an open of a
// name whose line a handle of this process still has is refused with
// AccessRefused, as Windows does. A held handle whose line is gone does not
// count: a device that came back under the same name is a new line, as a
// new device object is on Windows. Between processes the system's own
// refusal is all there is (the linker runs once per session).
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
#include <cctype>
#include <map>
#include <mutex>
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

// True while `h`'s line is there: ClearCommError fails on a line that is
// gone. Asked only of handles whose name a new CreateFile could open, which
// on Windows means their device is gone and nothing waits long on them.
bool line_present(HANDLE h) {
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(h, &errors, &status)) return true;
  return windows_io_error_kind(GetLastError()) != SerialErrorKind::DeviceGone;
}

// The ports this process holds, by name (case-blind, as the system reads
// port names). Thread contract: any thread; one mutex guards the table, and
// a handle leaves the table before it is closed.
class HeldPorts {
 public:
  static HeldPorts& instance() {
    static HeldPorts held;
    return held;
  }

  // Enters `h` for `name`, unless another handle here still has that line.
  bool claim(const std::string& name, HANDLE h) {
    const std::string key = key_of(name);
    std::lock_guard lock(mutex_);
    for (auto [at, end] = held_.equal_range(key); at != end; ++at)
      if (line_present(at->second)) return false;
    held_.emplace(key, h);
    return true;
  }

  void release(const std::string& name, HANDLE h) {
    const std::string key = key_of(name);
    std::lock_guard lock(mutex_);
    for (auto [at, end] = held_.equal_range(key); at != end; ++at) {
      if (at->second == h) {
        held_.erase(at);
        return;
      }
    }
  }

 private:
  static std::string key_of(const std::string& name) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
  }

  std::mutex mutex_;
  std::multimap<std::string, HANDLE> held_;
};

// Two read timings, the plain ones every serial driver (and Wine) implements
// alike. Timed: a read returns once its whole count has arrived or the read
// time-out has passed; without a time-out it waits for the count. Queued: a
// read takes what is queued and returns at once. read_available() builds
// "wait for the first byte, then take what is queued" from the two, since
// the combination documented for it (MAXDWORD, MAXDWORD and a constant) is
// not implemented alike: Wine waits for the whole count or the whole
// time-out with it, which turned a capture's reads into one-second lumps.
// Writes fail after the write time-out; without one they wait.
bool apply_timeouts(HANDLE h, const SerialPort::Timeout& read, const SerialPort::Timeout& write, bool queued) {
  // Values near MAXDWORD have meanings of their own; no read or write waits
  // a day.
  constexpr DWORD kLongest = 24 * 60 * 60 * 1000;
  const auto clamp = [](std::chrono::milliseconds t) {
    return static_cast<DWORD>(std::min<long long>(std::max<long long>(t.count(), 0), kLongest));
  };
  COMMTIMEOUTS t{};
  if (queued || (read && read->count() <= 0)) {
    t.ReadIntervalTimeout = MAXDWORD;  // with both others 0: take what is queued, at once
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
  // After the system's own refusal, before anything changes the line.
  if (!HeldPorts::instance().claim(name, h))
    return SerialError{SerialErrorKind::AccessRefused, "open " + name + ": the port is open on another handle"};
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
  if (!apply_timeouts(h, port.read_timeout_, port.write_timeout_, port.reads_queued_)) {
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
      reads_queued_(other.reads_queued_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    read_timeout_ = other.read_timeout_;
    write_timeout_ = other.write_timeout_;
    handle_ = std::exchange(other.handle_, nullptr);
    reads_queued_ = other.reads_queued_;
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::is_open() const { return handle_ != nullptr; }

void SerialPort::close() noexcept {
  if (!handle_) return;
  HeldPorts::instance().release(name_, static_cast<HANDLE>(handle_));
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
  if (!apply_timeouts(static_cast<HANDLE>(handle_), read_timeout_, write_timeout_, reads_queued_))
    return last_io_failure("SetCommTimeouts", name_);
  return std::nullopt;
}

// The time-outs change only when a read needs the other timing.
bool SerialPort::use_read_timing(bool queued) {
  if (reads_queued_ == queued) return true;
  if (!apply_timeouts(static_cast<HANDLE>(handle_), read_timeout_, write_timeout_, queued)) return false;
  reads_queued_ = queued;
  return true;
}

SerialRead SerialPort::read(std::span<std::uint8_t> into) {
  if (!handle_) return SerialRead{0, not_open("read " + name_)};
  return read_once(into, false);
}

// A capture with data flowing finds bytes queued at its first read; only an
// idle line costs the wait for one byte and a second read for the rest.
SerialRead SerialPort::read_available(std::span<std::uint8_t> into) {
  if (!handle_) return SerialRead{0, not_open("read " + name_)};
  SerialRead got = read_once(into, true);
  if (got.error || got.count > 0 || into.empty() || (read_timeout_ && read_timeout_->count() <= 0)) return got;
  got = read_once(into.first(1), false);
  if (got.error || got.count == 0) return got;
  const SerialRead rest = read_once(into.subspan(1), true);
  got.count += rest.count;
  got.error = rest.error;
  return got;
}

SerialRead SerialPort::read_once(std::span<std::uint8_t> into, bool queued) {
  SerialRead result;
  const HANDLE h = static_cast<HANDLE>(handle_);
  if (!use_read_timing(queued)) {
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
    // Nothing came: a quiet line, or one that is gone.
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
