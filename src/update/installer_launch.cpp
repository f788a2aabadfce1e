#include "update/installer_launch.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include "platform/wide_text.h"
#include "update/win_handle.h"
#endif

namespace corvana::update {

std::vector<std::string> installer_launch_argv(Os os, const std::string& installer_path) {
  switch (os) {
    case Os::Win: return {installer_path};
    case Os::Mac: return {"open", installer_path};
    case Os::Linux: return {"xdg-open", installer_path};
  }
  return {"xdg-open", installer_path};
}

#ifdef _WIN32
namespace {

// The shell may hand the request to COM objects; COM is set up for the call
// unless this thread already has it (then only the count is balanced).
class ComForThisCall {
 public:
  ComForThisCall() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComForThisCall() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComForThisCall(const ComForThisCall&) = delete;
  ComForThisCall& operator=(const ComForThisCall&) = delete;

 private:
  HRESULT result_;
};

// A per-machine installer asks to run elevated; CreateProcess refuses such a
// program to a caller that is not (ERROR_ELEVATION_REQUIRED), and only the
// shell starts it, after the consent prompt. So the installer is run the way
// a double click runs it: the file itself, its default action, no
// parameters. The call returns once the start is done, because the program
// ends right after it.
SpawnResult run_file_through_shell(const std::string& path) {
  const std::wstring file = wide_of(path);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = nullptr;
  info.lpFile = file.c_str();
  info.lpParameters = nullptr;
  info.nShow = SW_SHOWNORMAL;
  const ComForThisCall com;
  if (!ShellExecuteExW(&info)) {
    const DWORD code = GetLastError();
    if (code == ERROR_CANCELLED) return {false, 0, "the administrator prompt for " + path + " was declined"};
    return {false, 0, "cannot start " + path + ": Windows error " + std::to_string(code)};
  }
  const WinHandle process(info.hProcess);  // may be absent when the shell handed the start on
  return {true, process ? static_cast<long>(GetProcessId(process.get())) : 0, {}};
}

}  // namespace

Launcher system_launcher() {
  return [](const std::vector<std::string>& argv) {
    // The installer alone (installer_launch_argv for WIN): the file itself.
    if (argv.size() == 1) return run_file_through_shell(argv[0]);
    return spawn_detached(argv);
  };
}
#else
Launcher system_launcher() { return spawn_detached; }
#endif

}  // namespace corvana::update
