// Where the library's code runs in a test program: in the program itself
// when it links the static libraries, or in the shared object it links
// (cmake/TestLibrary.cmake). A stack that goes through the library's code
// names that module too.
#pragma once

#include <dlfcn.h>

#include <string>

#include "corvantasql/base/errors.h"

namespace library_module {

inline void anchorInThisProgram() {}

inline std::string moduleOf(const void* p) {
  Dl_info info{};
  if (dladdr(p, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// What a stack's module list has after this program's name when its inner
// frames are the library's: " " and the last two components of the shared
// object's path, or nothing when the library's code is in this program.
inline std::string stackSuffix() {
  const std::string sLibrary = moduleOf(reinterpret_cast<const void*>(&corvantasql::simpleStack));
  if (sLibrary.empty() || sLibrary == moduleOf(reinterpret_cast<const void*>(&anchorInThisProgram))) return "";
  const size_t nLast = sLibrary.rfind('/');
  const size_t nCut = nLast == std::string::npos || nLast == 0 ? std::string::npos : sLibrary.rfind('/', nLast - 1);
  return " " + (nCut == std::string::npos ? sLibrary : sLibrary.substr(nCut + 1));
}

}  // namespace library_module
