#include "platform/thread_name.h"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>

#include <cstring>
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
#else
  (void)name;
#endif
}

}  // namespace corvana
