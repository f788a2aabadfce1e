#pragma once
// The file in which the stand-in installer records its launch
// (standin_installer_win.cpp), and the wait for it to appear: on a change
// notification of its folder, or at the latest after a short time-out.
//
// Thread contract: one thread owns an instance.

// winsock2.h first: the test support that may follow includes it, and it
// must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace corvana::update::test {

// The variable through which the linker's children learn where to record.
inline constexpr const char* kLaunchRecordVariable = "CORVANA_TEST_LAUNCH_RECORD";

class LaunchRecord {
 public:
  explicit LaunchRecord(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // "NAME=value" for a child's environment.
  std::string environment_entry() const { return std::string(kLaunchRecordVariable) + "=" + path_; }

  // What was recorded, once the record is there; unset when nothing
  // appeared within `limit`.
  std::optional<std::string> wait(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const ChangeWatch change(std::filesystem::path(path_).parent_path().wstring());
    std::optional<std::string> text;
    while (!(text = read())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Wine may miss a notification: the record is looked at again at
      // least every 200 ms.
      change.wait(std::chrono::milliseconds(std::min<long long>(left.count(), 200)));
    }
    return text;
  }

  // What is recorded now, if anything.
  std::optional<std::string> read() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  // A change notification on a folder's file names; without one, a wait is
  // a plain pause.
  class ChangeWatch {
   public:
    explicit ChangeWatch(const std::wstring& folder)
        : handle_(FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME)) {}
    ~ChangeWatch() {
      if (handle_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(handle_);
    }
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    void wait(std::chrono::milliseconds limit) const {
      if (handle_ == INVALID_HANDLE_VALUE) {
        Sleep(static_cast<DWORD>(limit.count()));
      } else if (WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        FindNextChangeNotification(handle_);
      }
    }

   private:
    HANDLE handle_;
  };

  std::string path_;
};

}  // namespace corvana::update::test
