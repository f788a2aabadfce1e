#pragma once
// A move-only owner of one Windows HANDLE, closed when the owner goes.
// INVALID_HANDLE_VALUE (what CreateFile and CreatePipe's callers get on
// failure) is kept as "no handle", like nullptr.
//
// Windows builds only. Thread contract: one owner; the handle it holds may
// be used from other threads while the owner keeps it.

#ifdef _WIN32
#include <windows.h>

#include <utility>

namespace corvana::update {

class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  WinHandle(WinHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  ~WinHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace corvana::update
#endif  // _WIN32
