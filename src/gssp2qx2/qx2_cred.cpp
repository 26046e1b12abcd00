// QX2 credentials: the name the caller gave, an indefinite lifetime, the
// usage, and the one-member set of QX2's OID.
#include <cstdlib>

#include "gssp2qx2/qx2_context.h"

namespace {

// Reverses the cast made in QX2_acquire_cred: the opaque handle is the address of the credential
// struct itself, so no lookup or check happens here.
qxgss_cred_id_int_t asCred(qxgss_cred_id_t h) { return reinterpret_cast<qxgss_cred_id_int_t>(h); }

// Frees the members before the struct that holds them. It serves both QX2_release_cred and the
// failure path of QX2_acquire_cred, where members not built yet are still null from calloc. The
// release calls' statuses are dropped.
void freeCred(qxgss_cred_id_int_t p) {
  if (p == nullptr) return;
  OM_uint32 minor = 0;
  gssp_release_name(&minor, &p->PrincipalName);
  gssp_release_oid_set(&minor, &p->oidMechs);
  std::free(p);
}

}  // namespace

OM_uint32 QX2_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 /*time_req*/,
                           qxgss_OID_set /*desired_mechs*/, qxgss_cred_usage_t cred_usage,
                           qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs, OM_uint32* time_rec) {
  if (output_cred_handle == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  }
  // Only 0, 1 and 2 pass; -1 and 3 are both refused before anything is allocated.
  if (cred_usage < 0 || cred_usage >= 3) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  qxgss_OID pOid = nullptr;
  // The OID is fetched before the allocation, so this early return has nothing to free.
  OM_uint32 major = QX2_INT_GetOid(minor_status, &pOid);
  if (major != GSS_S_COMPLETE) return major;
  auto* p = static_cast<qxgss_cred_id_int_t>(std::calloc(1, sizeof(qxgss_cred_id_int_desc)));
  if (p == nullptr) return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  OM_uint32 minor = 0;
  gssp_inquire_version(&minor, &p->version);
  p->LifeTime = 0xffffffffu;
  p->pCredUsage = cred_usage;
  // The steps run left to right and stop at the first failure. A null desired_name is allowed and
  // leaves PrincipalName null. The caller's copy of the set comes last, so no later step can fail
  // after actual_mechs has been filled. The handle is stored only once all of them have succeeded.
  if ((desired_name != nullptr && gssp_duplicate_name(&minor, desired_name, &p->PrincipalName) != GSS_S_COMPLETE) ||
      gssp_create_empty_oid_set(&minor, &p->oidMechs) != GSS_S_COMPLETE ||
      gssp_add_oid_set_member(&minor, pOid, &p->oidMechs) != GSS_S_COMPLETE ||
      (actual_mechs != nullptr && gssp_duplicate_oid_set(&minor, p->oidMechs, actual_mechs) != GSS_S_COMPLETE)) {
    freeCred(p);
    return qx2_result(minor_status, GSS_S_FAILURE, QX2_E_NO_MEMORY);
  }
  *output_cred_handle = reinterpret_cast<qxgss_cred_id_t>(p);
  if (time_rec != nullptr) *time_rec = 0xffffffffu;
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

// Consumes the handle: the caller's variable is set to null after the free, so a second call with
// it reports GSS_S_NO_CRED instead of freeing twice.
OM_uint32 QX2_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle) {
  if (cred_handle == nullptr) {
    return qx2_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QX2_E_INVALID_INPUT);
  }
  if (*cred_handle == nullptr) return qx2_result(minor_status, GSS_S_NO_CRED, QX2_E_NO_CREDENTIALS);
  freeCred(asCred(*cred_handle));
  *cred_handle = nullptr;
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}

OM_uint32 QX2_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                           OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms) {
  // The pointer outputs are cleared before any check, so an error return does not leave the caller
  // with stale pointers to release.
  if (name != nullptr) *name = nullptr;
  if (mechanisms != nullptr) *mechanisms = nullptr;
  if (cred_handle == nullptr) {
    if (lifetime != nullptr) *lifetime = 0;
    if (cred_usage != nullptr) *cred_usage = 0;
    return qx2_result(minor_status, GSS_S_NO_CRED, QX2_E_NO_CREDENTIALS);
  }
  qxgss_cred_id_int_t p = asCred(cred_handle);
  if (lifetime != nullptr) *lifetime = p->LifeTime;
  if (cred_usage != nullptr) *cred_usage = p->pCredUsage;
  OM_uint32 minor = 0;
  if (name != nullptr && gssp_duplicate_name(&minor, p->PrincipalName, name) != GSS_S_COMPLETE) {
    return qx2_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  if (mechanisms != nullptr && gssp_duplicate_oid_set(&minor, p->oidMechs, mechanisms) != GSS_S_COMPLETE) {
    // The name has already been copied for the caller at this point, so it is taken back; a failed
    // call hands over neither object.
    if (name != nullptr) gssp_release_name(nullptr, name);
    return qx2_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  return qx2_result(minor_status, GSS_S_COMPLETE, QX2_S_SUCCESS);
}
