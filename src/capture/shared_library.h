#pragma once
// A native shared library loaded at run time by absolute path (dlopen, or
// LoadLibraryEx on Windows), unloaded when its holder goes away.
//
// Only absolute paths are accepted: a relative path or a bare file name
// would be looked up in the working directory or the loader's search path,
// and the program must load its own library, not one planted there.
//
// Thread contract: move-only holder; open() and symbol() may be called from
// any thread, one holder is used by one thread at a time.

#include <optional>
#include <string>

namespace corvana::capture {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Loads the library at `path`. Without a value, `reason` says why.
  static std::optional<SharedLibrary> open(const std::string& path, std::string& reason);

  // The address of the exported symbol `name`, or null with `reason`.
  void* symbol(const char* name, std::string& reason) const;

  bool is_open() const { return handle_ != nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void close() noexcept;

  void* handle_ = nullptr;
};

}  // namespace corvana::capture
