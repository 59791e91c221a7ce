// The resolver behind the stand-ins of cmake/lazy_libs.py: opens the library on first need and
// fills the function's slot, so later calls jump straight to it. A library or function that
// cannot be found ends the process with status 127 and "vellumdock: cannot load <library>: <why>"
// (or "cannot find <function>") on standard error: the call has no way to fail, and it must not
// go on without its library.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Entry {
  const char* name;
  std::uintptr_t library;
};

constexpr std::size_t max_libraries = 64;
std::array<void*, max_libraries> handles{};
// Recursive: a library's constructor may call another stand-in while it is being opened.
std::recursive_mutex& resolve_mutex() {
  static auto* m = new std::recursive_mutex;  // never destroyed: calls may come during exit
  return *m;
}

[[noreturn]] void fail(const char* what, const char* name) {
  const char* why = ::dlerror();
  std::fprintf(stderr, "vellumdock: cannot %s %s: %s\n", what, name, why ? why : "unknown error");
  std::fflush(nullptr);
  std::_Exit(127);
}

}  // namespace

extern "C" void* vd_lazy_resolve(std::uintptr_t index, const Entry* table, const char* const* libraries,
                                 void** slots) {
  std::lock_guard lock(resolve_mutex());
  const Entry& e = table[index];
  if (e.library >= max_libraries) fail("load the library of", e.name);
  void*& handle = handles[e.library];
  if (handle == nullptr) {
    handle = ::dlopen(libraries[e.library], RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) fail("load", libraries[e.library]);
  }
  void* f = ::dlsym(handle, e.name);
  if (f == nullptr) fail("find", e.name);
  __atomic_store_n(&slots[index], f, __ATOMIC_RELEASE);
  return f;
}
