// A mechanism's legacy protection level, and the credential token decoder
// as the generic layer offers it.
#include "algapi/alg_types.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgssutil_userprops.h"

// Gives the protection level of a mechanism that has a legacy one. Only the default QOP, 0, is
// accepted, and the output is written only on success.
OM_uint32 gssp_mechqop_to_algqop(OM_uint32* pMinor, qxgss_OID pMech, qxgss_qop_t mechQop, AlgQOP* pAlgQop) {
  if (pAlgQop == nullptr) {
    gssp_set_minor(pMinor, QXGSS_MINOR_MECH_QOP);
    return GSS_S_CALL_INACCESSIBLE_WRITE;
  }
  if (mechQop != 0) {
    gssp_set_minor(pMinor, QXGSS_MINOR_MECH_QOP);
    return GSS_S_BAD_QOP;
  }
  int i = qxgss_INT_OidToMechIndex(pMech);
  // The index is checked against the table before it is used, and a mechanism not in use is
  // refused like an unknown one.
  if (i < 0 || i >= MechCount || !pMechInfo[i].fUseMech) {
    gssp_set_minor(pMinor, QXGSS_MINOR_MECH_QOP);
    return GSS_S_BAD_MECH;
  }
  const MechInfo_t& m = pMechInfo[i];
  // A mechanism can be valid and still have no legacy level, so this gets its own minor status.
  // Otherwise the first entry is copied out.
  if (m.LegacyQopCount == 0 || m.QopInfo.pAlgQop == nullptr) {
    gssp_set_minor(pMinor, QXGSS_MINOR_NO_LEGACY_QOP);
    return GSS_S_FAILURE;
  }
  *pAlgQop = *m.QopInfo.pAlgQop;
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}

OM_uint32 gssp_decode_qxgss_cred_token(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, int* piMech,
                                       qxgss_buffer_t pMechToken, qxgss_buffer_t pMechInfo) {
  return qxgss_INT_DecodeQxgssCredToken(pMinor, pToken, piMech, pMechToken, pMechInfo);
}
