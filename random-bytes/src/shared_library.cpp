/*
 * Owns one dlopen handle: open loads a library and resolves every symbol at once, symbol looks
 * names up in it, and move assignment or destruction closes the handle it held.
 */
#include "velmorin/random_bytes/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace velmorin::posix {

std::optional<SharedLibrary> SharedLibrary::open(const char* file_name) noexcept {
  // RTLD_NODELETE keeps the library mapped after dlclose, so function pointers taken through
  // symbol stay valid after this object is destroyed.
  void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return std::nullopt;
  return SharedLibrary(handle);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this check, a self-move would close the handle and then keep it as if it were still
  // open.
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const noexcept { return ::dlsym(handle_, name); }

}  // namespace velmorin::posix
