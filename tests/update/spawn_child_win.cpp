// A child for the Windows process tests; its first argument names what it
// does:
//   exit N                     ends with status N
//   print TEXT                 writes TEXT to standard output
//   stderr TEXT                writes TEXT to standard error
//   flood N                    writes N bytes to standard output
//   args ...                   writes the other arguments as the C runtime
//                              gave them (UTF-8, each ended by a NUL)
//   stdin                      ends with 0 when standard input is at its end
//   sleep MS                   sleeps MS milliseconds
//   grandchild MS keep|drop exit|stay
//                              starts "sleep MS" of itself, which keeps this
//                              standard output or gets none, writes its
//                              process id and a newline, then ends or sleeps
//                              MS itself
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

void write_to(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

int start_grandchild(const wchar_t* ms, bool keep_output, bool stay) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" sleep " + ms;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (!keep_output) {
    // Every inheritable handle passes on, so ours must stop being one.
    SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(GetStdHandle(STD_ERROR_HANDLE), HANDLE_FLAG_INHERIT, 0);
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
  }
  PROCESS_INFORMATION info{};
  // With keep_output the inheritable standard output this child was given
  // passes on, as a tool's own helpers would get it.
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info))
    return 2;
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  write_to(STD_OUTPUT_HANDLE, std::to_string(info.dwProcessId) + "\n");
  if (stay) Sleep(static_cast<DWORD>(std::wcstoul(ms, nullptr, 10)));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  if (mode == L"print" && argc == 3) {
    write_to(STD_OUTPUT_HANDLE, utf8(argv[2]));
    return 0;
  }
  if (mode == L"stderr" && argc == 3) {
    write_to(STD_ERROR_HANDLE, utf8(argv[2]));
    return 0;
  }
  if (mode == L"flood" && argc == 3) {
    const std::string block(65536, '\0');
    for (unsigned long left = std::wcstoul(argv[2], nullptr, 10); left > 0;) {
      const unsigned long n = left < block.size() ? left : block.size();
      write_to(STD_OUTPUT_HANDLE, block.substr(0, n));
      left -= n;
    }
    return 0;
  }
  if (mode == L"args") {
    std::string out;
    for (int i = 2; i < argc; ++i) {
      out += utf8(argv[i]);
      out += '\0';
    }
    write_to(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (mode == L"stdin" && argc == 2) {
    char byte = 0;
    DWORD got = 0;
    const BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    return ok && got == 0 ? 0 : 1;
  }
  if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"grandchild" && argc == 5)
    return start_grandchild(argv[2], std::wstring(argv[3]) == L"keep", std::wstring(argv[4]) == L"stay");
  return 100;
}
