// QXNEGO credentials: a copy of the logon name with the requested time,
// mechanisms and usage. The candidates' own credentials are acquired from
// it when a context takes its first step.
#include <cstdlib>

#include "gssp2qxnego/qxnego_internal.h"

namespace {

QxnegoCredDescStruct* asCred(qxgss_cred_id_t h) { return reinterpret_cast<QxnegoCredDescStruct*>(h); }

// Releases what the credential holds and frees it; the last failure wins.
OM_uint32 freeCred(QxnegoCredDescStruct* p, OM_uint32* pMinor) {
  OM_uint32 major = GSS_S_COMPLETE, minor = QXNEGO_S_SUCCESS, mi = 0;
  if (p->pDesiredName != nullptr) {
    OM_uint32 m = gssp_release_name(&mi, &p->pDesiredName);
    if (m != GSS_S_COMPLETE) major = m, minor = mi;
  }
  if (p->pDesiredMechs != nullptr) {
    OM_uint32 m = gssp_release_oid_set(&mi, &p->pDesiredMechs);
    if (m != GSS_S_COMPLETE) major = m, minor = mi;
  }
  std::free(p);
  return qxnego_result(pMinor, major, minor);
}

}  // namespace

OM_uint32 QXNEGO_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 time_req,
                              qxgss_OID_set desired_mechs, qxgss_cred_usage_t cred_usage,
                              qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs,
                              OM_uint32* time_rec) {
  if (actual_mechs != nullptr) *actual_mechs = nullptr;
  if (time_rec != nullptr) *time_rec = 0;
  if (output_cred_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_NO_CRED, QXNEGO_E_NO_CREDENTIALS);
  }
  *output_cred_handle = nullptr;
  OM_uint32 minor = 0;
  if (desired_name != nullptr) {
    for (std::size_t i = 0; i < desired_name->Count; ++i) {
      int present = 0;
      if (gssp_test_oid_set_member(&minor, desired_name->pElements[i].pNameType, pQxnegoSupportedCredNameTypes,
                                   &present) != GSS_S_COMPLETE) {
        return qxnego_result(minor_status, GSS_S_FAILURE, minor);
      }
      if (!present) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_BAD_NAMETYPE);
    }
  }
  if (cred_usage < 0 || cred_usage > 2) return qxnego_result(minor_status, GSS_S_NO_CRED, QXNEGO_E_BAD_CRED_USAGE);
  auto* p = static_cast<QxnegoCredDescStruct*>(std::calloc(1, sizeof(QxnegoCredDescStruct)));
  if (p == nullptr) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_CALLOC);
  if (gssp_duplicate_name(&minor, desired_name, &p->pDesiredName) != GSS_S_COMPLETE) {
    freeCred(p, nullptr);
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  p->TimeReq = time_req;
  if (desired_mechs != nullptr && gssp_duplicate_oid_set(&minor, desired_mechs, &p->pDesiredMechs) != GSS_S_COMPLETE) {
    freeCred(p, nullptr);
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  p->CredUsage = cred_usage;
  if (actual_mechs != nullptr &&
      gssp_duplicate_oid_set(&minor, pQxnegoMechOidSet, actual_mechs) != GSS_S_COMPLETE) {
    freeCred(p, nullptr);
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  if (time_rec != nullptr) *time_rec = time_req;
  *output_cred_handle = reinterpret_cast<qxgss_cred_id_t>(p);
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle) {
  if (cred_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_NO_CRED, QXNEGO_E_NO_CREDENTIALS);
  }
  if (*cred_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CRED, QXNEGO_E_NO_CREDENTIALS);
  }
  QxnegoCredDescStruct* p = asCred(*cred_handle);
  *cred_handle = nullptr;
  return freeCred(p, minor_status);
}

OM_uint32 QXNEGO_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                              OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms) {
  if (name != nullptr) *name = nullptr;
  if (mechanisms != nullptr) *mechanisms = nullptr;
  if (cred_handle == nullptr) {
    if (lifetime != nullptr) *lifetime = 0;
    if (cred_usage != nullptr) *cred_usage = 0;
    return qxnego_result(minor_status, GSS_S_NO_CRED, QXNEGO_E_NO_CREDENTIALS);
  }
  const QxnegoCredDescStruct* p = asCred(cred_handle);
  if (lifetime != nullptr) *lifetime = p->TimeReq;
  if (cred_usage != nullptr) *cred_usage = p->CredUsage;
  OM_uint32 minor = 0;
  if (name != nullptr && gssp_duplicate_name(&minor, p->pDesiredName, name) != GSS_S_COMPLETE) {
    return qxnego_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  if (mechanisms != nullptr && p->pDesiredMechs != nullptr &&
      gssp_duplicate_oid_set(&minor, p->pDesiredMechs, mechanisms) != GSS_S_COMPLETE) {
    if (name != nullptr) gssp_release_name(nullptr, name);
    return qxnego_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
