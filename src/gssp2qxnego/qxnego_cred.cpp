// QXNEGO credentials: a copy of the logon name with the requested time,
// mechanisms and usage. The candidates' own credentials are acquired from
// it when a context takes its first step. The logon text holds the
// password, so every form of it is kept enciphered under the per-process
// key and deciphered only into a copy for the moment it is used.
#include <openssl/crypto.h>

#include <cstdlib>
#include <initializer_list>

#include "gssp2qxnego/qxnego_internal.h"
#include "qxgss/gssp_crypt.h"

namespace {

// Stores a logon name inside a credential in enciphered form and hands out readable copies on
// request. Acquiring checks the element types, duplicates the caller's name and enciphers the
// duplicate, so the caller's own name is not altered. QXNEGO_INT_CredName goes the other way,
// deciphering a fresh duplicate while the stored name stays enciphered. This test picks the
// elements for both directions, so they stay in step. The type check and the reported mechanisms
// rely on sets that QXNEGO_configure must have built before.
bool isLogonText(const qxgss_name_elem& e) {
  if (e.pNameType == nullptr) return false;
  for (const qxgss_OID t : {GSS_C_NT_QVEL_MECHDATA_ISO8859_1, GSS_C_NT_QVEL_MECHDATA_UTF8, GSS_C_NT_QVEL_MECHDATA_UTF16,
                            GSS_C_NT_QVEL_MECHDATA_UTF32, GSS_C_NT_QVEL_MECHDATA_EBCDIC}) {
    if (gssp_oid_equal(e.pNameType, t)) return true;
  }
  return false;
}

// Enciphers (or deciphers) every logon-text element of the name in place;
// the text it replaces is zeroed before it is freed.
OM_uint32 transformName(OM_uint32* pMinor, qxgss_name_desc_struct* pName, bool fEncipher) {
  // Stops at the first failure, which leaves earlier elements transformed and later ones not. Such
  // a mixed name is of no use, so the callers release the whole name when this fails.
  for (std::size_t i = 0; i < pName->Count; ++i) {
    qxgss_name_elem& e = pName->pElements[i];
    if (!isLogonText(e)) continue;
    // Gives an element without a value a non-null pointer with length 0 to pass on. The byte is
    // static and is not freed, because the release below tests e.Name.value and not in.value.
    static unsigned char s_empty = 0;
    qxgss_buffer_desc in = e.Name.value != nullptr ? e.Name : qxgss_buffer_desc{0, &s_empty};
    qxgss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = fEncipher ? gssp_encrypt_buffer(&minor, &in, &out) : gssp_decrypt_buffer(&minor, &in, &out);
    if (major != GSS_S_COMPLETE) return qxnego_result(pMinor, GSS_S_FAILURE, minor);
    if (e.Name.value != nullptr) {
      // Needs the old length, so it must run before e.Name is replaced. OPENSSL_cleanse is used
      // because a plain memset just before free may be optimised away.
      OPENSSL_cleanse(e.Name.value, e.Name.length);
      std::free(e.Name.value);
    }
    // The element takes over the new buffer, which is released with the name or by the next
    // transformation.
    e.Name = out;
  }
  return qxnego_result(pMinor, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

QxnegoCredDescStruct* asCred(qxgss_cred_id_t h) { return reinterpret_cast<QxnegoCredDescStruct*>(h); }

// Releases what the credential holds and frees it; the last failure wins.
OM_uint32 freeCred(QxnegoCredDescStruct* p, OM_uint32* pMinor) {
  OM_uint32 major = GSS_S_COMPLETE, minor = QXNEGO_S_SUCCESS, mi = 0;
  // Null members are skipped, so a credential that was only partly filled can be released here
  // too.
  if (p->pDesiredName != nullptr) {
    OM_uint32 m = gssp_release_name(&mi, &p->pDesiredName);
    if (m != GSS_S_COMPLETE) major = m, minor = mi;
  }
  if (p->pDesiredMechs != nullptr) {
    OM_uint32 m = gssp_release_oid_set(&mi, &p->pDesiredMechs);
    if (m != GSS_S_COMPLETE) major = m, minor = mi;
  }
  // Runs even when a release above failed, so the caller must not use p again whatever the status
  // says.
  std::free(p);
  return qxnego_result(pMinor, major, minor);
}

}  // namespace

OM_uint32 QXNEGO_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 time_req,
                              qxgss_OID_set desired_mechs, qxgss_cred_usage_t cred_usage,
                              qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs,
                              OM_uint32* time_rec) {
  // Outputs get defined values first, so an early return leaves no stale pointer with the caller.
  if (actual_mechs != nullptr) *actual_mechs = nullptr;
  if (time_rec != nullptr) *time_rec = 0;
  if (output_cred_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_NO_CRED, QXNEGO_E_NO_CREDENTIALS);
  }
  *output_cred_handle = nullptr;
  OM_uint32 minor = 0;
  if (desired_name != nullptr) {
    // One element of a foreign type refuses the whole name: a host-based service name, for
    // example, ends in QXNEGO_E_BAD_NAMETYPE. Checking before the allocation means these returns
    // have nothing to clean up.
    for (std::size_t i = 0; i < desired_name->Count; ++i) {
      int present = 0;
      if (gssp_test_oid_set_member(&minor, desired_name->pElements[i].pNameType, pQxnegoSupportedCredNameTypes,
                                   &present) != GSS_S_COMPLETE) {
        return qxnego_result(minor_status, GSS_S_FAILURE, minor);
      }
      if (!present) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_BAD_NAMETYPE);
    }
  }
  // Accepts 0, 1 and 2; a usage of 3 or -1 is refused.
  if (cred_usage < 0 || cred_usage > 2) return qxnego_result(minor_status, GSS_S_NO_CRED, QXNEGO_E_BAD_CRED_USAGE);
  // Zeroed memory matters: freeCred relies on null pointers for the members not yet filled when a
  // later step fails.
  auto* p = static_cast<QxnegoCredDescStruct*>(std::calloc(1, sizeof(QxnegoCredDescStruct)));
  if (p == nullptr) return qxnego_result(minor_status, GSS_S_FAILURE, QXNEGO_E_CALLOC);
  // The duplicate is readable until transformName has replaced its text, so nothing should be put
  // between the two calls. freeCred gets a null minor pointer to keep the code of the step that
  // failed.
  if (gssp_duplicate_name(&minor, desired_name, &p->pDesiredName) != GSS_S_COMPLETE ||
      (p->pDesiredName != nullptr && transformName(&minor, p->pDesiredName, true) != GSS_S_COMPLETE)) {
    freeCred(p, nullptr);
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  p->TimeReq = time_req;
  if (desired_mechs != nullptr && gssp_duplicate_oid_set(&minor, desired_mechs, &p->pDesiredMechs) != GSS_S_COMPLETE) {
    freeCred(p, nullptr);
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  p->CredUsage = cred_usage;
  // Reports QXNEGO's own OID set, not the mechanisms asked for; those are kept in the credential.
  if (actual_mechs != nullptr &&
      gssp_duplicate_oid_set(&minor, pQxnegoMechOidSet, actual_mechs) != GSS_S_COMPLETE) {
    freeCred(p, nullptr);
    return qxnego_result(minor_status, GSS_S_FAILURE, minor);
  }
  // The requested time is granted as it stands, without any limit applied here.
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
  // The handle was cleared before this call, so it is null even when the release reports a
  // failure.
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
  // This is the time originally requested, not what remains: a credential acquired with 3600 still
  // reports 3600 later on.
  if (lifetime != nullptr) *lifetime = p->TimeReq;
  if (cred_usage != nullptr) *cred_usage = p->CredUsage;
  OM_uint32 minor = 0;
  // The name handed out is the deciphered copy. The caller owns it and must release it.
  if (name != nullptr && QXNEGO_INT_CredName(&minor, p, name) != GSS_S_COMPLETE) {
    return qxnego_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  if (mechanisms != nullptr && p->pDesiredMechs != nullptr &&
      gssp_duplicate_oid_set(&minor, p->pDesiredMechs, mechanisms) != GSS_S_COMPLETE) {
    // The name was already produced by then; releasing it keeps a failed call from leaving
    // readable logon text behind.
    if (name != nullptr) gssp_release_name(nullptr, name);
    return qxnego_result(minor_status, GSS_S_DEFECTIVE_CREDENTIAL, minor);
  }
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_INT_CredName(OM_uint32* pMinorStatus, const QxnegoCredDescStruct* pCred, qxgss_name_t* ppName) {
  *ppName = nullptr;
  // A missing credential or name is a success with a null *ppName, so callers must test the
  // pointer as well as the status.
  if (pCred == nullptr || pCred->pDesiredName == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  }
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_duplicate_name(&minor, pCred->pDesiredName, ppName);
  if (major != GSS_S_COMPLETE) return qxnego_result(pMinorStatus, major, minor);
  if (*ppName != nullptr && (major = transformName(&minor, *ppName, false)) != GSS_S_COMPLETE) {
    // Some elements may already be readable when another fails, so the whole copy is dropped.
    gssp_release_name(nullptr, ppName);
    return qxnego_result(pMinorStatus, major, minor);
  }
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
