#pragma once
// A shared library opened at run time, and its functions looked up by name.
// The vault loads libcurl, libdbus and libqrencode this way so that a process
// that never needs one never maps its code (nor what it pulls in).
//
// One lifetime for every such library: once opened it stays mapped until the
// process ends (RTLD_NODELETE). A function pointer taken from it therefore
// never dangles, whichever outlives the other, and no library is unmapped
// under a thread still running its code or under its own exit handlers. The
// handle only holds the reference that opening took, and gives it back when
// destroyed.

#include <optional>

namespace velmorin::posix {

class SharedLibrary {
 public:
  // The library by its file name (as dlopen searches for it), with every
  // symbol resolved now and kept to itself (RTLD_NOW | RTLD_LOCAL);
  // nullopt when it cannot be loaded.
  [[nodiscard]] static std::optional<SharedLibrary> open(const char* file_name) noexcept;

  // Sets `function` to the library's function `name`, or to nullptr when
  // there is none; true when found. F is a function pointer type.
  template <class F>
  bool bind(F& function, const char* name) const noexcept {
    void* found = symbol(name);
    // POSIX guarantees that a data pointer from dlsym converts to a function
    // pointer.
    function = reinterpret_cast<F>(found);
    return found != nullptr;
  }

  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

 private:
  explicit SharedLibrary(void* handle) noexcept : handle_(handle) {}
  [[nodiscard]] void* symbol(const char* name) const noexcept;
  void* handle_;
};

}  // namespace velmorin::posix
