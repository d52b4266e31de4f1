// Loads the built library the way an FFI host does (dlopen / LoadLibrary)
// and resolves exports by name.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tonelink::test {

class SharedLibrary {
 public:
  explicit SharedLibrary(const std::string& path) {
#ifdef _WIN32
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~SharedLibrary() {
    // left loaded: the library's threads and singletons live for the process
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  std::string error() const {
#ifdef _WIN32
    return "LoadLibrary error " + std::to_string(GetLastError());
#else
    const char* e = dlerror();
    return e ? e : "";
#endif
  }

  void* symbol(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
  }

  template <typename Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace tonelink::test
