// Repackaging: a buffer or OID set that a mechanism allocated with its own
// allocator is copied into memory of this library and handed back to the
// mechanism's release slot, so that the caller can release it with the
// generic calls.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/gssp_helpers.h"

namespace {

using gssp_help::result;

// The usable entry of an index, or null.
const MechInfo_t* usableEntry(int mechIndex) {
  if (mechIndex < 0 || mechIndex >= MechCount || pMechInfo == nullptr || !pMechInfo[mechIndex].fUseMech) {
    return nullptr;
  }
  return &pMechInfo[mechIndex];
}

}  // namespace

OM_uint32 gssp_repackage_buffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer, int mechIndex) {
  if (pBuffer == nullptr) return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  const MechInfo_t* pMech = usableEntry(mechIndex);
  if (pMech == nullptr) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_REPACKAGE_BUFFER);
  if (pMech->pMechFtnTable == nullptr || pMech->pMechFtnTable->ftn_gssp_release_buffer == nullptr) {
    return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  }
  qxgss_buffer_desc copy{0, nullptr};
  if (pBuffer->value != nullptr && pBuffer->length != 0) {
    copy.value = std::malloc(pBuffer->length);
    if (copy.value == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    std::memcpy(copy.value, pBuffer->value, pBuffer->length);
    copy.length = pBuffer->length;
  }
  OM_uint32 minor = QXGSS_MINOR_SUCCESS;
  OM_uint32 major = pMech->pMechFtnTable->ftn_gssp_release_buffer(&minor, pBuffer);
  if (major != GSS_S_COMPLETE) {
    // The bytes may be a token or a secret: the copy goes as the
    // mechanism's own release would have let it go, cleared.
    if (copy.value != nullptr) OPENSSL_cleanse(copy.value, copy.length);
    std::free(copy.value);
    return result(pMinor, major, minor);
  }
  *pBuffer = copy;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 gssp_repackage_oid_set(OM_uint32* pMinor, qxgss_OID_set* ppSet, int mechIndex) {
  if (ppSet == nullptr || *ppSet == nullptr) return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  const MechInfo_t* pMech = usableEntry(mechIndex);
  if (pMech == nullptr) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_REPACKAGE_OID_SET);
  if (pMech->pMechFtnTable == nullptr || pMech->pMechFtnTable->ftn_gssp_release_oid_set == nullptr) {
    return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  }
  qxgss_OID_set pCopy = nullptr;
  OM_uint32 minor = QXGSS_MINOR_SUCCESS;
  OM_uint32 major = gssp_duplicate_oid_set(&minor, *ppSet, &pCopy);
  if (major != GSS_S_COMPLETE) return result(pMinor, major, minor);
  major = pMech->pMechFtnTable->ftn_gssp_release_oid_set(&minor, ppSet);
  if (major != GSS_S_COMPLETE) {
    OM_uint32 ignored = 0;
    gssp_release_oid_set(&ignored, &pCopy);
    return result(pMinor, major, minor);
  }
  *ppSet = pCopy;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}
