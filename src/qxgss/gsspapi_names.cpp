// Internal names: the text as imported with its name type and, unless it is
// already UTF-8, a UTF-8 twin that the mechanisms read.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "qxgss/gsspapi.h"
#include "qxgss/gssp_helpers.h"

namespace {

using gssp_help::result;

// A new name of n zeroed elements; null when out of memory.
qxgss_name_t newName(std::size_t n) {
  // Zeroed elements matter: gssp_release_name can then free a name that was only partly filled,
  // because untouched elements have null values.
  auto* pName = static_cast<qxgss_name_t>(std::calloc(1, sizeof(qxgss_name_desc_struct)));
  if (!pName) return nullptr;
  pName->pElements = static_cast<qxgss_name_elem*>(std::calloc(n, sizeof(qxgss_name_elem)));
  if (!pName->pElements) {
    std::free(pName);
    return nullptr;
  }
  pName->Count = n;
  return pName;
}

// Overwrites dst without freeing it, and clears it first so that a failed or empty copy leaves an
// empty buffer. Empty input is a success.
bool copyInto(const qxgss_buffer_desc& src, qxgss_buffer_desc& dst) {
  dst = {0, nullptr};
  if (!src.value || src.length == 0) return true;
  dst.value = std::malloc(src.length);
  if (!dst.value) return false;
  std::memcpy(dst.value, src.value, src.length);
  dst.length = src.length;
  return true;
}

// Picks the encoding in which a name's octets are read. Types that say nothing about encoding,
// such as a user name or host-based service, are read as ISO8859-1.
gssp_utf_format_t formatOfType(const qxgss_OID_desc* pType) {
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_UTF8)) return GSSP_UTF8;
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_ISO8859_1)) return GSSP_ISO8859_1;
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_EBCDIC)) return GSSP_EBCDIC;
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_UTF16)) return GSSP_UTF16;
  if (gssp_oid_equal(pType, GSS_C_NT_QVEL_MECHDATA_UTF32)) return GSSP_UTF32;
  return GSSP_ISO8859_1;
}

}  // namespace

// Frees the name, its elements and their octets, and nulls the caller's pointer. The type pointers
// are left alone because names only borrow them.
OM_uint32 gssp_release_name(OM_uint32* pMinor, qxgss_name_t* ppName) {
  if (!ppName || !*ppName) return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  qxgss_name_t pName = *ppName;
  // A name that claims elements but has no array is refused and left as it was, so the caller's
  // pointer is not cleared.
  if (pName->Count && !pName->pElements) return result(pMinor, GSS_S_BAD_NAME, QXGSS_MINOR_RELEASE_NAME);
  for (std::size_t i = 0; i < pName->Count; ++i) {
    qxgss_buffer_desc& b = pName->pElements[i].Name;
    if (b.value) {
      // Names may carry account data or passwords, so the octets are wiped before the memory
      // returns to the heap.
      OPENSSL_cleanse(b.value, b.length);
      std::free(b.value);
    }
  }
  std::free(pName->pElements);
  std::free(pName);
  *ppName = nullptr;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Builds the name in its final form: element 0 holds the text as given, and element 1, when there
// is one, the UTF-8 twin. The type OID is not copied, so it must live at least as long as the name
// and its duplicates.
OM_uint32 gssp_import_name(OM_uint32* pMinor, const qxgss_buffer_desc* pText, const qxgss_OID_desc* pNameType,
                           qxgss_name_t* ppName) {
  if (!pText) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_IMPORT_NAME);
  if (!pNameType) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_BAD_NAMETYPE, QXGSS_MINOR_IMPORT_NAME);
  if (!ppName) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_BAD_NAME, QXGSS_MINOR_IMPORT_NAME);
  *ppName = nullptr;
  gssp_utf_format_t format = formatOfType(pNameType);
  // UTF-8 text needs no twin. A UTF-16 or user name gets two elements, so every imported name has
  // an element of the UTF-8 type.
  std::size_t nElems = format == GSSP_UTF8 ? 1 : 2;
  qxgss_name_t pName = newName(nElems);
  if (!pName) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  // The name keeps the caller's type pointer; the constants are shared.
  pName->pElements[0].pNameType = const_cast<qxgss_OID>(pNameType);
  if (!copyInto(*pText, pName->pElements[0].Name)) {
    gssp_release_name(nullptr, &pName);
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  }
  if (nElems == 2) {
    qxgss_name_elem& twin = pName->pElements[1];
    twin.pNameType = GSS_C_NT_QVEL_MECHDATA_UTF8;
    // For empty text the twin keeps its type but stays empty, and no conversion is tried.
    if (pText->value && pText->length) {
      // Strict conversion is asked for, and if it fails the whole import fails, so no name is
      // handed out without its twin.
      gssp_utf_convert_flags_t flags{format, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
      OM_uint32 minor = 0;
      OM_uint32 major = gssp_convert_utf(&minor, pText, &twin.Name, &flags);
      if (major != GSS_S_COMPLETE) {
        // The twin is reset so that the release below does not free whatever the failed conversion
        // left in it. The conversion's own minor status is passed on.
        twin.Name = {0, nullptr};
        gssp_release_name(nullptr, &pName);
        return result(pMinor, GSS_S_FAILURE, minor);
      }
    }
  }
  *ppName = pName;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Copies the octets of each element but shares the type pointers. A null source gives a null name
// and succeeds.
OM_uint32 gssp_duplicate_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pSrc, qxgss_name_t* ppOut) {
  if (!ppOut) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_BAD_NAME, QXGSS_MINOR_DUPLICATE_NAME);
  *ppOut = nullptr;
  if (!pSrc) return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  if (pSrc->Count && !pSrc->pElements) return result(pMinor, GSS_S_BAD_NAME, QXGSS_MINOR_DUPLICATE_NAME);
  // At least one element is requested because calloc may return null for zero, which would look
  // like running out of memory. The true count is set right after.
  qxgss_name_t pName = newName(pSrc->Count ? pSrc->Count : 1);
  if (!pName) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  pName->Count = pSrc->Count;
  for (std::size_t i = 0; i < pSrc->Count; ++i) {
    pName->pElements[i].pNameType = pSrc->pElements[i].pNameType;
    if (!copyInto(pSrc->pElements[i].Name, pName->pElements[i].Name)) {
      // Elements not yet reached are still zeroed, so releasing the partial copy frees only what
      // was copied.
      gssp_release_name(nullptr, &pName);
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    }
  }
  *ppOut = pName;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Returns a copy of the first element whose type matches. For a name imported as a user name,
// asking for the UTF-8 type yields the twin, and asking for the user-name type yields the original
// text.
OM_uint32 gssp_extract_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, const qxgss_OID_desc* pType,
                            qxgss_buffer_t pOut) {
  if (!pName || !pType) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  if (!pOut) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INVALID_ARGUMENT);
  for (std::size_t i = 0; pName->pElements && i < pName->Count; ++i) {
    const qxgss_name_elem& e = pName->pElements[i];
    // An element without a type ends the search with an error, even if a later one would match.
    if (!e.pNameType) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_MECH_OID);
    if (gssp_oid_equal(e.pNameType, pType)) {
      if (!copyInto(e.Name, *pOut)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
      return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
    }
  }
  return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NAME_TYPE_MISSING);
}

// Shows element 0, the text as imported and not the twin. Either output may be null if the caller
// doesn't want it. The text is a copy to release, but the type is the name's own pointer and must
// not be freed.
OM_uint32 gssp_display_name(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, qxgss_buffer_t pOut,
                            qxgss_OID* ppType) {
  if (!pName || !pName->Count || !pName->pElements)
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_BAD_NAME, QXGSS_MINOR_DISPLAY_NAME);
  const qxgss_name_elem& e = pName->pElements[0];
  if (pOut && !copyInto(e.Name, *pOut)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  if (ppType) *ppType = e.pNameType;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Converts the first non-empty element in a Unicode encoding to the requested one, which must be
// UTF-8, UTF-16 or UTF-32. An EBCDIC name is therefore converted from its twin, a UTF-16 name from
// its original text.
OM_uint32 gssp_convertname_utf(OM_uint32* pMinor, const qxgss_name_desc_struct* pName, qxgss_buffer_t pOut,
                               gssp_utf_convert_flags_t* pFlags) {
  if (!pName || !pOut || !pFlags || pFlags->OutputFormat < GSSP_UTF8 || pFlags->OutputFormat > GSSP_UTF32)
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_UTF_ARGUMENT);
  for (std::size_t i = 0; pName->pElements && i < pName->Count; ++i) {
    const qxgss_name_elem& e = pName->pElements[i];
    if (!e.pNameType || !e.Name.value || !e.Name.length) continue;
    gssp_utf_format_t in;
    if (gssp_oid_equal(e.pNameType, GSS_C_NT_QVEL_MECHDATA_UTF8)) in = GSSP_UTF8;
    else if (gssp_oid_equal(e.pNameType, GSS_C_NT_QVEL_MECHDATA_UTF16)) in = GSSP_UTF16;
    else if (gssp_oid_equal(e.pNameType, GSS_C_NT_QVEL_MECHDATA_UTF32)) in = GSSP_UTF32;
    else continue;
    // The caller chooses only the output format; the input format and strictness in its flags are
    // overwritten, and it can read the format found there afterwards.
    pFlags->InputFormat = in;
    pFlags->ConversionType = GSSP_UTF_STRICT_CONVERSION;
    OM_uint32 minor = 0;
    OM_uint32 major = gssp_convert_utf(&minor, &e.Name, pOut, pFlags);
    if (major != GSS_S_COMPLETE) return result(pMinor, GSS_S_FAILURE, minor);
    return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  }
  // With no usable element the call still succeeds and pOut is untouched, so a caller should clear
  // pOut beforehand to recognize this case.
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Comparing names is not offered. The result flag is not written, so callers must check the status
// first.
OM_uint32 gssp_compare_name(OM_uint32* pMinor, const qxgss_name_desc_struct*, const qxgss_name_desc_struct*, int*) {
  return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_NOT_OFFERED);
}

OM_uint32 gssp_export_name(OM_uint32* pMinor, const qxgss_name_desc_struct*, qxgss_buffer_t) {
  return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_NOT_OFFERED);
}

OM_uint32 gssp_canonicalize_name(OM_uint32* pMinor, const qxgss_name_desc_struct*, const qxgss_OID_desc*,
                                 qxgss_name_t* ppOut) {
  // The output is nulled even though the call is unavailable, so a caller that releases it
  // afterwards does not free a stale pointer.
  if (ppOut) *ppOut = nullptr;
  return result(pMinor, GSS_S_UNAVAILABLE, QXGSS_MINOR_NOT_OFFERED);
}
