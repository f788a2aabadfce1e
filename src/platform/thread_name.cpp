#include "platform/thread_name.h"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>

#include <cstring>
#elif defined(_WIN32)
#include <windows.h>

#include "platform/wide_text.h"
#endif

namespace corvana {

void set_current_thread_name(const char* name) {
#if defined(__linux__)
  // Longer names are refused outright (ERANGE), so cut them to what fits.
  char cut[16] = {};
  std::memcpy(cut, name, ::strnlen(name, sizeof cut - 1));
  pthread_setname_np(pthread_self(), cut);
#elif defined(__APPLE__)
  pthread_setname_np(name);
#elif defined(_WIN32)
  // Windows 10 1607 and later keep a thread description for debuggers, dumps
  // and Process Explorer; older systems lack the call, so it is looked up
  // rather than linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(GetCurrentThread(), wide_of(name).c_str());
#else
  (void)name;
#endif
}

}  // namespace corvana
