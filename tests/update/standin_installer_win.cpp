// Stands in for the Windows installer in the hand-over tests: run, it
// records how it was run and ends. The record goes to the file named by
// CORVANA_TEST_LAUNCH_RECORD (inherited from the linker that started it):
//
//   <its own path>\n
//   <each argument after the program name>\n ...
//
// so a launch with no arguments records exactly one line. The record is
// written under a temporary name and then renamed, so a reader never sees a
// half-written one. Without the variable it does nothing.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t record[32768];
  const DWORD length = GetEnvironmentVariableW(L"CORVANA_TEST_LAUNCH_RECORD", record, 32768);
  if (length == 0 || length >= 32768) return 0;
  const std::wstring target(record, length);

  std::string text = utf8(own_path()) + "\n";
  for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";

  const std::wstring partial = target + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != text.size()) return 1;
  return MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
