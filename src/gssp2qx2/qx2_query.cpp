// QX2's informational slots: user properties of an accepted context, the
// name types it takes, its mechanism set and the names of its QOPs.
#include "gssp2qx2/qx2_context.h"
#include "qxgss/gsspqopnames.h"

// Answers queries that need no cryptography: a context's user properties, the accepted name types,
// the mechanism set and the conversion between QOP names and numbers. The set-returning calls
// build their result step by step and release it if a step fails, so the caller gets a whole set
// or an error. The QOP conversions delegate to the gssp layer and normalise its status.
OM_uint32 QX2_inquire_properties_for_user(OM_uint32* pMinorStatus, qxgss_ctx_id_t pContextHandle,
                                          qxgss_buffer_t pUserPropBuffer) {
  if (pContextHandle == nullptr) return qx2_result(pMinorStatus, GSS_S_NO_CONTEXT, QX2_E_INVALID_CONTEXT);
  if (pUserPropBuffer == nullptr) {
    return qx2_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  }
  *pUserPropBuffer = qxgss_buffer_desc{0, nullptr};
  const auto* p = reinterpret_cast<const Qx2SecCtxDescStruct*>(pContextHandle);
  // A context without user properties is not an error: the call succeeds and the buffer stays
  // empty, so callers must test the length.
  if (p->UserProperties.length != 0 && p->UserProperties.value != nullptr) {
    // The caller gets a duplicate to release, and the context keeps its own buffer.
    OM_uint32 major = gssp_duplicate_buffer(pMinorStatus, &p->UserProperties, pUserPropBuffer);
    if (major != GSS_S_COMPLETE) return major;
  }
  return qx2_result(pMinorStatus, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// The mechanism argument is ignored; the same six name types are returned whatever OID is passed.
OM_uint32 QX2_inquire_names_for_mech(OM_uint32* pMinorStatus, qxgss_OID /*pMechanism*/, qxgss_OID_set* ppNameTypes) {
  if (ppNameTypes == nullptr) return qx2_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  OM_uint32 major = gssp_create_empty_oid_set(pMinorStatus, ppNameTypes);
  if (major != GSS_S_COMPLETE) return major;
  const qxgss_OID types[] = {GSS_C_NT_QVEL_MECHDATA_ISO8859_1, GSS_C_NT_QVEL_MECHDATA_UTF8,
                             GSS_C_NT_QVEL_MECHDATA_UTF16,     GSS_C_NT_QVEL_MECHDATA_UTF32,
                             GSS_C_NT_QVEL_MECHDATA_EBCDIC,    GSS_QVEL_NT_USER_PASSWORD_ACCOUNT_DATA};
  for (qxgss_OID t : types) {
    major = gssp_add_oid_set_member(pMinorStatus, t, ppNameTypes);
    if (major != GSS_S_COMPLETE) {
      // Drops the partly filled set. The null minor argument leaves the minor of the failed add in
      // place for the caller.
      gssp_release_oid_set(nullptr, ppNameTypes);
      return major;
    }
  }
  return qx2_result(pMinorStatus, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_indicate_mechs(OM_uint32* minor_status, qxgss_OID_set* mech_set) {
  if (mech_set == nullptr) return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, QX2_E_MEMORY_ACCESS);
  qxgss_OID pOid = nullptr;
  OM_uint32 minor = 0;
  // The OID is fetched before the set is created, so a failure here leaves nothing to release.
  if (QX2_INT_GetOid(&minor, &pOid) != GSS_S_COMPLETE) return qx2_result(minor_status, GSS_S_FAILURE, minor);
  OM_uint32 major = gssp_create_empty_oid_set(minor_status, mech_set);
  if (major != GSS_S_COMPLETE) return major;
  major = gssp_add_oid_set_member(minor_status, pOid, mech_set);
  if (major != GSS_S_COMPLETE) {
    gssp_release_oid_set(nullptr, mech_set);
    return major;
  }
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_qop_string_to_int(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_buffer_t pQopValueBuffer,
                                qxgss_qop_t* pQopValueInt) {
  OM_uint32 major = gssp_qop_string_to_int_DLMH(pMinorStatus, pMechTypeOid, pQopValueBuffer, pQopValueInt);
  // In a GSS major status the errors lie above the low 16 bits. A result of 0x00010000 is returned
  // as it is, with its minor untouched, while 0x00000002 is only supplementary information and
  // becomes GSS_S_COMPLETE.
  if (major > 0xffffu) return major;
  return qx2_result(pMinorStatus, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_qop_int_to_string(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_qop_t QopValueInt,
                                qxgss_buffer_t pQopValueBuffer) {
  OM_uint32 major = gssp_qop_int_to_string_DLMH(pMinorStatus, pMechTypeOid, QopValueInt, pQopValueBuffer);
  // The same threshold as in QX2_qop_string_to_int: informational bits are dropped and errors pass
  // through.
  if (major > 0xffffu) return major;
  return qx2_result(pMinorStatus, GSS_S_COMPLETE, QX2_S_SUCCESS);
}
