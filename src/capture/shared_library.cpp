/*
 * Wraps the platform's loader calls in a holder that owns one library handle. open() rejects
 * unusable paths before the loader sees them, then passes the handle to a new holder; symbol()
 * looks names up through it. A null handle means nothing is owned, which is how moved-from and
 * closed holders avoid a second unload. Failures come back as text in `reason`, taken from the
 * loader's own message where it has one.
 */
#include "capture/shared_library.h"

#include <filesystem>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace corvana::capture {
namespace {

#ifdef _WIN32
std::string last_error_text() {
  // Read before any other system call can replace the code.
  const DWORD code = GetLastError();
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer and the LocalFree below.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}
#else
std::string dl_error_text() {
  // dlerror also clears the message it returns, so it is called once and the result kept.
  const char* text = dlerror();
  return text ? text : "unknown error";
}
#endif

}  // namespace

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this test a self-move would unload the library and leave the holder empty.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() noexcept {
  if (!handle_) return;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  handle_ = nullptr;
}

std::optional<SharedLibrary> SharedLibrary::open(const std::string& path, std::string& reason) {
  if (path.empty()) {
    reason = "no library path is set";
    return std::nullopt;
  }
  const std::filesystem::path fs_path(path);
  if (!fs_path.is_absolute()) {
    reason = "the library path is not absolute: " + path;
    return std::nullopt;
  }
  std::error_code ec;
  // The error_code overload reports trouble by returning false instead of throwing, so an
  // unreadable path ends here as "not found" too.
  if (!std::filesystem::is_regular_file(fs_path, ec)) {
    reason = "library not found: " + path;
    return std::nullopt;
  }
#ifdef _WIN32
  // The altered search path resolves the library's own dependencies from its
  // folder rather than from the working directory.
  HMODULE handle = LoadLibraryExW(fs_path.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!handle) {
    reason = "cannot load " + path + ": " + last_error_text();
    return std::nullopt;
  }
  return SharedLibrary(static_cast<void*>(handle));
#else
  // RTLD_NOW resolves the library's undefined symbols at once, so a missing one fails here with a
  // reason and not in the middle of a later call. RTLD_LOCAL keeps its symbols from being used to
  // resolve libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    reason = "cannot load " + path + ": " + dl_error_text();
    return std::nullopt;
  }
  return SharedLibrary(handle);
#endif
}

void* SharedLibrary::symbol(const char* name, std::string& reason) const {
  if (!handle_) {
    reason = "library not loaded";
    return nullptr;
  }
#ifdef _WIN32
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (!address) reason = std::string("no function ") + name + " in the library: " + last_error_text();
  return reinterpret_cast<void*>(address);
#else
  dlerror();  // clear a stale message
  void* address = dlsym(handle_, name);
  // `reason` is written only on failure; on success the caller's text stays as it was.
  if (!address) reason = std::string("no function ") + name + " in the library: " + dl_error_text();
  return address;
#endif
}

}  // namespace corvana::capture
