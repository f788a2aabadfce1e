// The name a thread gives itself, read back the way the system's tools read it.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <pthread.h>
#endif

#include "platform/thread_name.h"

namespace corvana {
namespace {

// The calling thread's name; empty when it cannot be read.
std::string current_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return {};
  PWSTR text = nullptr;
  if (FAILED(get_description(GetCurrentThread(), &text))) return {};
  std::string name = utf8_of(text);
  LocalFree(text);
  return name;
#else
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

TEST(ThreadName, TheThreadCarriesItsNameAndALongOneIsCut) {
  struct Case {
    const char* given;
    const char* linux_read;  // the kernel keeps 15 bytes
  };
  for (const Case c : {Case{"serial-reader", "serial-reader"},
                       Case{"capture-worker-with-a-long-name", "capture-worker-"}}) {
    SCOPED_TRACE(c.given);
    std::string read;
    std::thread([&] {
      set_current_thread_name(c.given);
      read = current_thread_name();
    }).join();
#if defined(_WIN32)
    if (read.empty()) GTEST_SKIP() << "this Windows keeps no thread descriptions";
    EXPECT_EQ(read, c.given);
#elif defined(__linux__)
    EXPECT_EQ(read, c.linux_read);
#else
    EXPECT_EQ(read, c.given);
#endif
  }
}

}  // namespace
}  // namespace corvana
