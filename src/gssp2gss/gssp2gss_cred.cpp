// Credentials of the Kerberos bridge: the system credential of the user's
// principal (or the system's default credential), and the user's extra
// logon data kept enciphered under the per-process key until the gateway
// asks for it. The principal itself goes into a system name, not into the
// record.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2gss/gssp2gss_int.h"
#include "qxgss/gssp_crypt.h"

using namespace gssp2gss_int;

namespace {

// Resets the descriptor as well, so a second release finds nothing.
void releaseExtLogdata(gssp2gss_cred_id_int_desc_struct* p) {
  gssp_release_secure_buffer(nullptr, &p->CredAddOn.ExtLogdata);
  p->CredAddOn.ExtLogdata = {0, nullptr};
}

// Wipes and frees the record alone. Its enciphered logon data and system credential must be
// released beforehand, since the wipe destroys the pointers to them.
void freeRecord(gssp2gss_cred_id_int_desc_struct* p) {
  OPENSSL_cleanse(p, sizeof *p);
  std::free(p);
}

}  // namespace

// Works in the order system name, extra logon data, record, system credential. *pCred stays null
// until all of them have succeeded, so a failed call leaves the caller nothing to release.
OM_uint32 gssp2gss_acquire_cred(OM_uint32* pMinor, qxgss_name_t desired, OM_uint32 timeReq, qxgss_OID_set mechs,
                                qxgss_cred_usage_t usage, qxgss_cred_id_t* pCred, qxgss_OID_set* pActualMechs,
                                OM_uint32* pTimeRec) {
  if (pCred == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_INVALID_HANDLE);
  *pCred = nullptr;
  if (sys().ftn_gssp_acquire_cred == nullptr) return unavailable(pMinor);
  OM_uint32 major = GSS_S_COMPLETE;
  // A name that already has a system name skips the transformation and goes to the system library
  // as it is.
  if (desired != nullptr && desired->pGssName == nullptr) {
    qxgss_name_t principal = nullptr;
    major = gssp2gss_INT_CredPrincipalNameTransform(pMinor, desired, &principal);
    if (GSS_ERROR(major)) return major;
    if (principal != nullptr) {
      // Without a principal of its own the system's default credential (the
      // user's ticket cache) is taken.
      major = gssp2gss_INT_ImportGssName(pMinor, principal);
      if (GSS_ERROR(major)) {
        gssp_release_name(nullptr, &principal);
        return major;
      }
      // The system name moves into the caller's name and stays there after this call, so a second
      // acquire with the same name reuses it. Clearing it in principal keeps the release below
      // from touching it.
      desired->pGssName = principal->pGssName;
      principal->pGssName = nullptr;
      gssp_release_name(nullptr, &principal);
    }
  }
  qxgss_buffer_desc extra{0, nullptr};
  if (desired != nullptr) {
    // From here until its release extra holds readable logon data, so each way out has to release
    // it.
    major = gssp2gss_INT_GetExtraLogdata(pMinor, desired, &extra);
    if (GSS_ERROR(major)) return major;
  }
  auto* p = static_cast<gssp2gss_cred_id_int_desc_struct*>(std::calloc(1, sizeof(gssp2gss_cred_id_int_desc_struct)));
  if (p == nullptr) {
    gssp_release_secure_buffer(nullptr, &extra);
    return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY2);
  }
  if (extra.length != 0) {
    OM_uint32 minor = 0;
    // The enciphering needs the per-process key, so the key is set up first; without extra logon
    // data neither step runs and ExtLogdata stays empty from calloc.
    major = gssp_crypt_init(&minor);
    if (major == GSS_S_COMPLETE) major = gssp_encrypt_buffer(&minor, &extra, &p->CredAddOn.ExtLogdata);
    // Released before the result is checked, so the readable copy goes on success and failure
    // alike.
    gssp_release_secure_buffer(nullptr, &extra);
    if (major != GSS_S_COMPLETE) {
      freeRecord(p);
      return result(pMinor, GSS_S_FAILURE, minor);
    }
  }
  qxgss_cred_id_t sysOut = nullptr;
  // A null desired name, or one left without a system name, makes sysName return null, which asks
  // the system library for its default credential.
  major = sys().ftn_gssp_acquire_cred(pMinor, sysName(desired), timeReq, mechs, usage, &sysOut, pActualMechs,
                                      pTimeRec);
  if (GSS_ERROR(major)) {
    releaseExtLogdata(p);
    // Covers a system library that reports an error and still hands back a credential. The scratch
    // minor keeps the original error code in pMinor.
    if (sysOut != nullptr && sys().ftn_gssp_release_cred != nullptr) {
      OM_uint32 scratch = 0;
      sys().ftn_gssp_release_cred(&scratch, &sysOut);
    }
    freeRecord(p);
    return major;
  }
  // The record now owns the system credential; gssp2gss_release_cred gives it back.
  p->phGssCredential = sysOut;
  *pCred = reinterpret_cast<qxgss_cred_id_t>(p);
  return major;
}

// Releases the logon data, the system credential and the record in that order. The record is freed
// and the handle cleared even when the system call fails, so the error is only a report and the
// release cannot be repeated.
OM_uint32 gssp2gss_release_cred(OM_uint32* pMinor, qxgss_cred_id_t* pCred) {
  if (pCred == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_INVALID_HANDLE);
  gssp2gss_cred_id_int_desc_struct* p = credOf(*pCred);
  // Releasing no credential succeeds, so callers can clean up without testing first.
  if (p == nullptr) return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
  releaseExtLogdata(p);
  OM_uint32 major = GSS_S_COMPLETE;
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  if (p->phGssCredential != nullptr) {
    if (sys().ftn_gssp_release_cred == nullptr) {
      major = unavailable(pMinor);
    } else {
      // The system library writes to the handle it is given, so it gets a copy and not the
      // record's field.
      qxgss_cred_id_t sysOut = sysCred(p);
      major = sys().ftn_gssp_release_cred(pMinor, &sysOut);
    }
  }
  freeRecord(p);
  *pCred = nullptr;
  return major;
}

// A null credential is passed on as null, which in GSS-API means the default credential.
OM_uint32 gssp2gss_inquire_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_name_t* pName, OM_uint32* pLifetime,
                                qxgss_cred_usage_t* pUsage, qxgss_OID_set* pMechs) {
  if (sys().ftn_gssp_inquire_cred == nullptr) return unavailable(pMinor);
  OM_uint32 major = sys().ftn_gssp_inquire_cred(pMinor, sysCred(credOf(cred)), pName, pLifetime, pUsage, pMechs);
  // Without pName there is no system name to wrap, and the system status is returned as it is.
  if (GSS_ERROR(major) || pName == nullptr) return major;
  OM_uint32 wrap = gssp2gss_INT_MakeQxgssName(pMinor, pName);
  // A failed wrap replaces the status; otherwise the system's major is kept, with any
  // informational bits it carries.
  return GSS_ERROR(wrap) ? wrap : major;
}

// Touches none of its arguments but pMinor; the same goes for the two import operations below.
OM_uint32 gssp2gss_export_cred(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_buffer_t) {
  return result(pMinor, GSS_S_UNAVAILABLE, GSSP2GSS_E_NOT_IMPLEMENTED);
}
OM_uint32 gssp2gss_import_cred(OM_uint32* pMinor, qxgss_buffer_t, qxgss_cred_id_t*, qxgss_OID*) {
  return result(pMinor, GSS_S_UNAVAILABLE, GSSP2GSS_E_NOT_IMPLEMENTED);
}
OM_uint32 gssp2gss_inquire_imported_cred(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_buffer_t, qxgss_OID*,
                                         qxgss_buffer_t, qxgss_credtoken_type_t*) {
  return result(pMinor, GSS_S_UNAVAILABLE, GSSP2GSS_E_NOT_IMPLEMENTED);
}

// On failure a non-null *pStored is released, so the caller must set it to null beforehand; a
// stale pointer there would be handed to the system library.
OM_uint32 gssp2gss_store_cred(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_cred_usage_t usage, qxgss_OID mech,
                              OM_uint32 overwrite, OM_uint32 fDefault, qxgss_OID_set* pStored,
                              qxgss_cred_usage_t* pUsageStored) {
  if (sys().ftn_gssp_store_cred == nullptr) return unavailable(pMinor);
  OM_uint32 major = sys().ftn_gssp_store_cred(pMinor, sysCred(credOf(cred)), usage, mech, overwrite, fDefault,
                                              pStored, pUsageStored);
  if (GSS_ERROR(major)) {
    if (pStored != nullptr && *pStored != nullptr && sys().ftn_gssp_release_oid_set != nullptr) {
      // The scratch minor keeps the store's own error code in pMinor.
      OM_uint32 scratch = 0;
      sys().ftn_gssp_release_oid_set(&scratch, pStored);
    }
    return major;
  }
  // On success the bridge's own success value replaces whatever minor the system library left.
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return major;
}

// Works like gssp2gss_store_cred, including the rule that *pStored must start out null, but passes
// on a key/value set that tells the system library where to store.
OM_uint32 gssp2gss_store_cred_into(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_cred_usage_t usage, qxgss_OID mech,
                                   OM_uint32 overwrite, OM_uint32 fDefault, qxgss_const_key_value_set_t store,
                                   qxgss_OID_set* pStored, qxgss_cred_usage_t* pUsageStored) {
  if (sys().ftn_gssp_store_cred_into == nullptr) return unavailable(pMinor);
  OM_uint32 major = sys().ftn_gssp_store_cred_into(pMinor, sysCred(credOf(cred)), usage, mech, overwrite, fDefault,
                                                   store, pStored, pUsageStored);
  if (GSS_ERROR(major)) {
    if (pStored != nullptr && *pStored != nullptr && sys().ftn_gssp_release_oid_set != nullptr) {
      OM_uint32 scratch = 0;
      sys().ftn_gssp_release_oid_set(&scratch, pStored);
    }
    return major;
  }
  gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return major;
}

// The mechanism and the last argument are ignored: the system function gets null for the previous
// name, so nothing is written back to the caller.
OM_uint32 gssp2gss_ccache_name_by_mech(OM_uint32* pMinor, qxgss_OID, const char* pszName, const char**) {
  if (ftn_gss_krb5_ccache_name == nullptr) return unavailable(pMinor);
  // Null and empty names are refused here and do not reach the system function.
  if (pszName == nullptr || *pszName == 0) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_INPUT);
  OM_uint32 major = ftn_gss_krb5_ccache_name(pMinor, pszName, nullptr);
  if (!GSS_ERROR(major)) gssp_set_minor(pMinor, GSSP2GSS_S_SUCCESS);
  return major;
}
