// A shared library that exports something, but not `ngb`: the loader must
// report the missing function rather than call anything.
#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

extern "C" EXPORT const char* not_ngb(const char*) { return "111"; }
