/*
 * Owns one loader handle per object: open and openSelf make it, moves hand it on, and assignment
 * or destruction closes it. A failed open leaves a null handle, on which symbol() answers null.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace plat {

DynLib& DynLib::operator=(DynLib&& o) noexcept {
  if (this != &o) {
    // Symbols taken from the old library may dangle after this.
    if (m_handle != nullptr) dlclose(m_handle);
    m_handle = o.m_handle;
    o.m_handle = nullptr;
  }
  return *this;
}

DynLib::~DynLib() {
  if (m_handle != nullptr) dlclose(m_handle);
}

DynLib DynLib::open(const char* pszPath) {
  if (pszPath == nullptr || *pszPath == 0) return DynLib();
  return DynLib(dlopen(pszPath, RTLD_NOW | RTLD_LOCAL));
}

DynLib DynLib::openSelf() { return DynLib(dlopen(nullptr, RTLD_NOW | RTLD_LOCAL)); }

std::string DynLib::lastError() {
  const char* psz = dlerror();
  return psz != nullptr ? std::string(psz) : std::string();
}

void* DynLib::symbol(const char* pszName) const {
  if (m_handle == nullptr || pszName == nullptr) return nullptr;
  return dlsym(m_handle, pszName);
}

}  // namespace plat
