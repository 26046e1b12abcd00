// Small helpers that many of the security library's files use: the status
// pair of an operation, the empty-OID test, the surrogate range, the
// deleter of C heap memory. One
// definition here; a file names the ones it uses with a using-declaration.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_status.h"

namespace gssp_help {

// Stores the minor status where the caller asked for it and returns the
// major status.
inline OM_uint32 result(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  gssp_set_minor(pMinor, minor);
  return major;
}
inline OM_uint32 ok(OM_uint32* pMinor) { return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS); }
// The same pair with the minor status first.
inline OM_uint32 finish(OM_uint32* pMinor, OM_uint32 minor, OM_uint32 major) {
  gssp_set_minor(pMinor, minor);
  return major;
}

// An OID without octets: absent, of length zero, or without elements.
inline bool emptyOid(const qxgss_OID_desc* pOid) { return !pOid || pOid->length == 0 || !pOid->elements; }

// A UTF-16 surrogate, which no character is.
constexpr bool isSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Releases C heap memory: the deleter of a std::unique_ptr over what a
// call handed back from malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace gssp_help
