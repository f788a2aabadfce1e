/*
 * Hands out the library's entry point from a process-wide table keyed by path, holding one lock
 * through lookup, load and insert so that two threads cannot load the same path twice.
 */
#include "capture/ngb_library.h"

#include <map>
#include <mutex>

#include "capture/shared_library.h"

namespace corvana::capture {
namespace {

struct Kept {
  SharedLibrary library;
  NgbFunction ngb = nullptr;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Kept> loaded;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

NgbBinding bind_ngb(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loaded.find(path); it != r.loaded.end()) return {it->second.ngb, {}};

  NgbBinding binding;
  auto library = SharedLibrary::open(path, binding.failure);
  if (!library) return binding;
  void* address = library->symbol(kNgbSymbol, binding.failure);
  if (!address) return binding;  // the library is unloaded again with its holder
  binding.ngb = reinterpret_cast<NgbFunction>(address);
  // Moving the holder into the map keeps the library loaded; if it were destroyed on return, the
  // bound address would dangle.
  r.loaded.emplace(path, Kept{std::move(*library), binding.ngb});
  return binding;
}

}  // namespace corvana::capture
