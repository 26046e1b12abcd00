// Dynamic loading: a shared library opened by path (or the running process
// itself) and symbols looked up by name. A library stays loaded for the
// life of the process unless its handle is closed.
#pragma once

#include <string>

namespace plat {

class DynLib {
 public:
  DynLib() = default;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  DynLib(DynLib&& o) noexcept : m_handle(o.m_handle) { o.m_handle = nullptr; }
  DynLib& operator=(DynLib&& o) noexcept;
  ~DynLib();

  // Binds every symbol at once and keeps the library's symbols local, so
  // that it cannot interpose on what the process already has.
  static DynLib open(const char* pszPath);
  // The running process and everything it has loaded.
  static DynLib openSelf();
  // The loader's text for the last failure, empty when it has none.
  static std::string lastError();

  bool valid() const { return m_handle != nullptr; }
  void* symbol(const char* pszName) const;
  // Gives up ownership: the library stays loaded for the process's life.
  void* release() {
    void* p = m_handle;
    m_handle = nullptr;
    return p;
  }

 private:
  explicit DynLib(void* h) : m_handle(h) {}
  void* m_handle = nullptr;
};

}  // namespace plat
