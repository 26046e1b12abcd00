// Buffers, OIDs, OID sets, the version record and the name-type constants.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "qxgss/gsspapi.h"
#include "qxgss/qxgss_oid_arcs.h"

namespace {

using qxgss_oid::derFromText;
using qxgss_oid::OidDer;

// The set's array grows in steps of this many members.
constexpr std::size_t kSetStep = 8;

// These octets are computed at compile time, because the variables are constexpr. They need static
// lifetime, since the descriptors below point into them instead of holding copies.
constexpr OidDer kNtUserName = derFromText("1.2.840.113554.1.2.1.1");
constexpr OidDer kNtMachineUid = derFromText("1.2.840.113554.1.2.1.2");
constexpr OidDer kNtStringUid = derFromText("1.2.840.113554.1.2.1.3");
constexpr OidDer kNtHostbased = derFromText("1.2.840.113554.1.2.1.4");
constexpr OidDer kNtHostbasedX = derFromText("1.3.6.1.5.6.2");
constexpr OidDer kNtAnonymous = derFromText("1.3.6.1.5.6.3");
constexpr OidDer kNtExportName = derFromText("1.3.6.1.5.6.4");
constexpr OidDer kNtIso8859 = derFromText(QXGSS_OID_NT_MECHDATA_ISO8859_1_TEXT);
constexpr OidDer kNtUtf8 = derFromText(QXGSS_OID_NT_MECHDATA_UTF8_TEXT);
constexpr OidDer kNtUtf16 = derFromText(QXGSS_OID_NT_MECHDATA_UTF16_TEXT);
constexpr OidDer kNtUtf32 = derFromText(QXGSS_OID_NT_MECHDATA_UTF32_TEXT);
constexpr OidDer kNtEbcdic = derFromText(QXGSS_OID_NT_MECHDATA_EBCDIC_TEXT);

// The descriptors point at the constant octets; nothing ever writes
// through them (the element type is the GSS-API's plain pointer).
constexpr qxgss_OID_desc constantOid(const OidDer& d) {
  // The result borrows the address of d's octets, so d must outlive it. Passing a temporary would
  // leave the descriptor dangling.
  return {d.n, const_cast<std::uint8_t*>(d.ab.data())};
}

// With constinit the descriptors are filled before any run-time initializer runs, so another
// file's static constructor can already use a name type. They can't be const, because the public
// qxgss_OID is a pointer to a non-const descriptor.
constinit qxgss_OID_desc s_ntUserName = constantOid(kNtUserName);
constinit qxgss_OID_desc s_ntMachineUid = constantOid(kNtMachineUid);
constinit qxgss_OID_desc s_ntStringUid = constantOid(kNtStringUid);
constinit qxgss_OID_desc s_ntHostbased = constantOid(kNtHostbased);
constinit qxgss_OID_desc s_ntHostbasedX = constantOid(kNtHostbasedX);
constinit qxgss_OID_desc s_ntAnonymous = constantOid(kNtAnonymous);
constinit qxgss_OID_desc s_ntExportName = constantOid(kNtExportName);
constinit qxgss_OID_desc s_ntIso8859 = constantOid(kNtIso8859);
constinit qxgss_OID_desc s_ntUtf8 = constantOid(kNtUtf8);
constinit qxgss_OID_desc s_ntUtf16 = constantOid(kNtUtf16);
constinit qxgss_OID_desc s_ntUtf32 = constantOid(kNtUtf32);
constinit qxgss_OID_desc s_ntEbcdic = constantOid(kNtEbcdic);

// A new C heap copy of n octets (null for none); false when out of memory.
bool copyOctets(const void* p, std::size_t n, void** ppOut) {
  *ppOut = nullptr;
  // An empty source counts as success with a null copy, so callers can tell it apart from running
  // out of memory, which returns false.
  if (n == 0 || !p) return true;
  void* pCopy = std::malloc(n);
  if (!pCopy) return false;
  std::memcpy(pCopy, p, n);
  *ppOut = pCopy;
  return true;
}

}  // namespace

// The public constants are plain addresses of the static descriptors. Code may keep such a pointer
// for the life of the process and must never free it or its octets.
const qxgss_OID GSS_C_NT_USER_NAME = &s_ntUserName;
const qxgss_OID GSS_C_NT_MACHINE_UID_NAME = &s_ntMachineUid;
const qxgss_OID GSS_C_NT_STRING_UID_NAME = &s_ntStringUid;
const qxgss_OID GSS_C_NT_HOSTBASED_SERVICE = &s_ntHostbased;
const qxgss_OID GSS_C_NT_HOSTBASED_SERVICE_X = &s_ntHostbasedX;
const qxgss_OID GSS_C_NT_ANONYMOUS = &s_ntAnonymous;
const qxgss_OID GSS_C_NT_EXPORT_NAME = &s_ntExportName;
const qxgss_OID GSS_C_NT_QVEL_MECHDATA_ISO8859_1 = &s_ntIso8859;
const qxgss_OID GSS_C_NT_QVEL_MECHDATA_UTF8 = &s_ntUtf8;
const qxgss_OID GSS_C_NT_QVEL_MECHDATA_UTF16 = &s_ntUtf16;
const qxgss_OID GSS_C_NT_QVEL_MECHDATA_UTF32 = &s_ntUtf32;
const qxgss_OID GSS_C_NT_QVEL_MECHDATA_EBCDIC = &s_ntEbcdic;
// This shares the descriptor of the ISO8859-1 type, so the two names match by address as well as
// by octets.
const qxgss_OID GSS_C_NT_QVEL_MECHDATA = &s_ntIso8859;

// Copies the terminating zero along with the text but leaves it out of the length. "abc" takes
// four octets and reports a length of 3, so the value can be read both as a C string and as a
// counted buffer. An empty string still gets a one-octet allocation.
OM_uint32 gssp_create_buffer_from_string(OM_uint32* pMinor, qxgss_buffer_t pOut, const char* psz) {
  if (!pOut || !psz) {
    gssp_set_minor(pMinor, QXGSS_MINOR_INVALID_ARGUMENT);
    return GSS_S_FAILURE;
  }
  std::size_t n = std::strlen(psz);
  void* pCopy = nullptr;
  if (!copyOctets(psz, n + 1, &pCopy)) {
    gssp_set_minor(pMinor, QXGSS_MINOR_NO_MEMORY);
    return GSS_S_FAILURE;
  }
  // pOut is written only after the copy succeeded, and whatever it held before is overwritten, not
  // freed.
  pOut->value = pCopy;
  pOut->length = n;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

// Makes an independent copy that the caller releases. Two null pointers count as nothing to do;
// with only one null, the major status tells which side was missing. An old value in pDst is not
// freed, so release it first.
OM_uint32 gssp_duplicate_buffer(OM_uint32* pMinor, const qxgss_buffer_desc* pSrc, qxgss_buffer_t pDst) {
  if (!pSrc && !pDst) {
    gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
    return GSS_S_COMPLETE;
  }
  if (!pSrc || !pDst) {
    gssp_set_minor(pMinor, QXGSS_MINOR_DUPLICATE_BUFFER);
    return pSrc ? GSS_S_CALL_INACCESSIBLE_WRITE : GSS_S_CALL_INACCESSIBLE_READ;
  }
  // A null value with a nonzero length is treated as empty. Only the counted octets are copied, so
  // a terminating zero stored beyond the length, as gssp_create_buffer_from_string does, is not
  // carried over.
  std::size_t n = pSrc->value ? pSrc->length : 0;
  void* pCopy = nullptr;
  if (!copyOctets(pSrc->value, n, &pCopy)) {
    pDst->value = nullptr;
    gssp_set_minor(pMinor, QXGSS_MINOR_NO_MEMORY);
    return GSS_S_FAILURE;
  }
  pDst->value = pCopy;
  pDst->length = n;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

// Frees the octets but not the descriptor, which belongs to the caller. Clearing both fields makes
// a second release harmless, and the value must have come from the C heap.
OM_uint32 gssp_release_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer) {
  if (pBuffer) {
    std::free(pBuffer->value);
    pBuffer->value = nullptr;
    pBuffer->length = 0;
  }
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

// The variant for secrets: the octets are overwritten before they go back to the heap. The wipe
// covers exactly the stored length, so a caller must not shorten it beforehand.
OM_uint32 gssp_release_secure_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer) {
  if (pBuffer) {
    if (pBuffer->value && pBuffer->length) {
      // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
      // to be freed.
      OPENSSL_cleanse(pBuffer->value, pBuffer->length);
      std::free(pBuffer->value);
      pBuffer->value = nullptr;
    }
    pBuffer->length = 0;
  }
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

// Comparing lengths first means memcmp never reads past the shorter OID. Two empty OIDs are equal
// whatever their pointers.
bool gssp_oid_equal(const qxgss_OID_desc* pOid1, const qxgss_OID_desc* pOid2) {
  if (!pOid1 || !pOid2 || pOid1->length != pOid2->length) return false;
  if (pOid1->length == 0) return true;
  // For a nonzero length with octets missing, the OIDs are equal only if both pointers are null;
  // this also keeps null away from memcmp.
  if (!pOid1->elements || !pOid2->elements) return pOid1->elements == pOid2->elements;
  return std::memcmp(pOid1->elements, pOid2->elements, pOid1->length) == 0;
}

// The result follows the memcmp habit, 0 for equal, but -1 only means different and gives no
// ordering. It is the reverse of the flags from gssp_test_oid_set_member and gssp_compare_oid_set,
// where 1 means a match.
OM_uint32 gssp_compare_oids(OM_uint32* pMinor, const qxgss_OID_desc* pOid1, const qxgss_OID_desc* pOid2,
                            int* pnResult) {
  if (!pOid1 || !pOid2 || !pnResult) {
    gssp_set_minor(pMinor, QXGSS_MINOR_MECH_OID);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  *pnResult = gssp_oid_equal(pOid1, pOid2) ? 0 : -1;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

OM_uint32 gssp_inquire_version(OM_uint32* pMinor, qxgss_version_desc_struct* pVersion) {
  if (!pVersion) {
    gssp_set_minor(pMinor, QXGSS_MINOR_NULL_VERSION);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  *pVersion = {17, 20, 0, 5};
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

OM_uint32 gssp_create_empty_oid_set(OM_uint32* pMinor, qxgss_OID_set* ppSet) {
  if (!ppSet) {
    gssp_set_minor(pMinor, QXGSS_MINOR_BAD_OID_SET);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  // Zeroed memory is already a valid empty set: count 0 and no array. The first added member
  // allocates the array.
  auto* pSet = static_cast<qxgss_OID_set>(std::calloc(1, sizeof(qxgss_OID_set_desc)));
  *ppSet = pSet;
  if (!pSet) {
    gssp_set_minor(pMinor, QXGSS_MINOR_NO_MEMORY);
    return GSS_S_FAILURE;
  }
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

// A linear search by octets, not by pointer, so an OID held elsewhere in memory still matches.
static bool setHolds(const qxgss_OID_set_desc* pSet, const qxgss_OID_desc* pOid) {
  if (!pSet->elements) return false;
  for (std::size_t i = 0; i < pSet->count; ++i)
    if (gssp_oid_equal(&pSet->elements[i], pOid)) return true;
  return false;
}

// Adds a copy of the OID, so the caller keeps its own. A null OID is accepted and ignored.
OM_uint32 gssp_add_oid_set_member(OM_uint32* pMinor, const qxgss_OID_desc* pOid, qxgss_OID_set* ppSet) {
  if (!pOid) {
    gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
    return GSS_S_COMPLETE;
  }
  if (!ppSet || !*ppSet) {
    gssp_set_minor(pMinor, QXGSS_MINOR_BAD_OID_SET);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  qxgss_OID_set pSet = *ppSet;
  // Skipping an OID already present keeps members unique, which gssp_compare_oid_set relies on.
  if (setHolds(pSet, pOid)) {
    gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
    return GSS_S_COMPLETE;
  }
  // No capacity is stored; it follows from the count. At 0 members room is made for 8, at 8 for
  // 16, while at 3 the array still has space. Changing the count anywhere else without keeping
  // this rule would lead to writes past the array.
  if (pSet->count % kSetStep == 0 || !pSet->elements) {
    std::size_t nRoom = pSet->count + kSetStep;
    void* pGrown = std::realloc(pSet->elements, nRoom * sizeof(qxgss_OID_desc));
    if (!pGrown) {
      gssp_set_minor(pMinor, QXGSS_MINOR_NO_MEMORY);
      return GSS_S_FAILURE;
    }
    // The grown array is stored at once, since realloc may have moved it. If the copy below fails,
    // the set stays valid with its old count.
    pSet->elements = static_cast<qxgss_OID_desc*>(pGrown);
  }
  void* pCopy = nullptr;
  if (!copyOctets(pOid->elements, pOid->elements ? pOid->length : 0, &pCopy)) {
    gssp_set_minor(pMinor, QXGSS_MINOR_NO_MEMORY);
    return GSS_S_FAILURE;
  }
  // The count goes up only after the slot is filled, so a failed add never exposes an
  // uninitialized member. An OID without octets is stored with length 0.
  pSet->elements[pSet->count] = {pCopy ? pOid->length : 0, pCopy};
  ++pSet->count;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

// A null OID is reported as absent, not as an error, while a null set is an error.
OM_uint32 gssp_test_oid_set_member(OM_uint32* pMinor, const qxgss_OID_desc* pOid, const qxgss_OID_set_desc* pSet,
                                   int* pnPresent) {
  if (!pSet) {
    gssp_set_minor(pMinor, QXGSS_MINOR_BAD_OID_SET);
    return GSS_S_CALL_INACCESSIBLE_READ;
  }
  if (!pnPresent) {
    gssp_set_minor(pMinor, QXGSS_MINOR_BAD_OID_SET_FLAG);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  *pnPresent = (pOid && setHolds(pSet, pOid)) ? 1 : 0;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

// Frees the members' octets first, then the array, then the set, as each is reached through the
// next. Nulling the caller's pointer makes a repeated call do nothing.
OM_uint32 gssp_release_oid_set(OM_uint32* pMinor, qxgss_OID_set* ppSet) {
  if (ppSet && *ppSet) {
    qxgss_OID_set pSet = *ppSet;
    if (pSet->elements)
      for (std::size_t i = 0; i < pSet->count; ++i) std::free(pSet->elements[i].elements);
    std::free(pSet->elements);
    std::free(pSet);
    *ppSet = nullptr;
  }
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

OM_uint32 gssp_duplicate_oid_set(OM_uint32* pMinor, const qxgss_OID_set_desc* pSrc, qxgss_OID_set* ppOut) {
  if (!ppOut) {
    gssp_set_minor(pMinor, QXGSS_MINOR_DUPLICATE_OID_SET);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  *ppOut = nullptr;
  // A null source gives a null copy and still succeeds, so callers must be ready for a null set.
  if (!pSrc) {
    gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
    return GSS_S_COMPLETE;
  }
  qxgss_OID_set pCopy = nullptr;
  OM_uint32 major = gssp_create_empty_oid_set(pMinor, &pCopy);
  if (major != GSS_S_COMPLETE) return major;
  // Members go through the normal add, so the copy gets its own octets, the usual array steps and
  // unique members.
  if (pSrc->elements) {
    for (std::size_t i = 0; i < pSrc->count; ++i) {
      major = gssp_add_oid_set_member(pMinor, &pSrc->elements[i], &pCopy);
      if (major != GSS_S_COMPLETE) {
        // The half-built copy is dropped with a null minor pointer, so the minor status of the
        // failed add survives for the caller.
        gssp_release_oid_set(nullptr, &pCopy);
        return major;
      }
    }
  }
  *ppOut = pCopy;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

OM_uint32 gssp_compare_oid_set(OM_uint32* pMinor, const qxgss_OID_set_desc* pSet1, const qxgss_OID_set_desc* pSet2,
                               int* pnEqual) {
  if (!pnEqual) {
    gssp_set_minor(pMinor, QXGSS_MINOR_BAD_OID_SET_FLAG);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  *pnEqual = 0;
  if (!pSet1 || !pSet2) {
    gssp_set_minor(pMinor, QXGSS_MINOR_BAD_OID_SET);
    return GSS_S_CALL_INACCESSIBLE_READ;
  }
  // Order does not matter. With equal counts and unique members, finding each member of the first
  // set in the second is enough: {A, B} equals {B, A}, while {A, B} and {A, C} fail at B.
  bool fEqual = pSet1->count == pSet2->count;
  for (std::size_t i = 0; fEqual && pSet1->elements && i < pSet1->count; ++i)
    fEqual = setHolds(pSet2, &pSet1->elements[i]);
  *pnEqual = fEqual ? 1 : 0;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}
