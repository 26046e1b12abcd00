// LDAP credentials: a copy of the caller's name whose logon text (the
// UTF-8 last element, and any other form of the same text) is kept
// enciphered under the per-process key and is deciphered only while a
// token is built from it.
#include <cstdlib>
#include <cstring>

#include "gssp2ldap/ldapv3_context.h"
#include "qxgss/gssp_crypt.h"

namespace {

ldapv3_cred_t asCred(qxgss_cred_id_t h) { return reinterpret_cast<ldapv3_cred_t>(h); }

// Serves the error paths of ldapv3_acquire_cred, where the block may be only partly filled: calloc
// left the fields not yet reached null. It takes the pointer by value, so the caller's copy
// dangles afterwards and must not be used.
void freeCred(ldapv3_cred_t p) {
  if (p == nullptr) return;
  gssp_release_name(nullptr, &p->PrincipalName);
  gssp_release_oid_set(nullptr, &p->oidMechs);
  std::free(p);
}

// The UTF-8 logon text of a name: its last element of that type.
qxgss_name_elem* utf8Element(const qxgss_name_desc_struct* pName) {
  // A null result means "no UTF-8 text". Acquisition refuses such a name and ldapv3_INT_getthename
  // reports a syntax error for it.
  if (pName == nullptr || pName->pElements == nullptr) return nullptr;
  // The test compares i before it is decremented, so a Count of 3 visits 2, 1, 0 and a Count of 0
  // visits nothing, without the unsigned index wrapping. Going backwards makes the last UTF-8
  // element win when a name holds several.
  for (std::size_t i = pName->Count; i-- > 0;) {
    qxgss_name_elem& e = pName->pElements[i];
    if (e.pNameType != nullptr && gssp_oid_equal(e.pNameType, GSS_C_NT_QVEL_MECHDATA_UTF8)) return &e;
  }
  return nullptr;
}

// Replaces the element's text by the enciphered (direction true) or
// deciphered form of it; the old text is zeroed before it is freed.
OM_uint32 transformElement(OM_uint32* pMinor, qxgss_name_elem* pElem, bool fEncipher) {
  qxgss_buffer_desc in = pElem->Name;
  qxgss_buffer_desc out{0, nullptr};
  // A null text is presented as a zero-length buffer with a valid address, so an empty logon text
  // goes through the cipher call like a longer one.
  static unsigned char s_empty = 0;
  if (in.value == nullptr) in = qxgss_buffer_desc{0, &s_empty};
  OM_uint32 minor = 0;
  const OM_uint32 major = fEncipher ? gssp_encrypt_buffer(&minor, &in, &out) : gssp_decrypt_buffer(&minor, &in, &out);
  // The element is still untouched here, so a failure leaves its old text in place and still owned
  // by the name.
  if (major != GSS_S_COMPLETE) return ldap_result(pMinor, GSS_S_FAILURE, minor);
  // The test looks at the element's own pointer, not at in.value, which may point to the static
  // byte and must not reach free. The element's text has to come from malloc for this release to
  // be valid.
  if (pElem->Name.value != nullptr) {
    OPENSSL_cleanse(pElem->Name.value, pElem->Name.length);
    std::free(pElem->Name.value);
  }
  // Ownership of the new buffer passes to the element, and releasing the name will release it. The
  // length may differ from the old one, so both fields are replaced together.
  pElem->Name = out;
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// Every form of the logon text (the caller's own and its UTF-8 twin)
// holds the password: none stays in the clear in the credential.
bool isLogonText(const qxgss_name_elem& e) {
  // An element without a type is not taken for logon text, so transformName leaves it as it is in
  // both directions.
  if (e.pNameType == nullptr) return false;
  for (const qxgss_OID t : {GSS_C_NT_QVEL_MECHDATA_ISO8859_1, GSS_C_NT_QVEL_MECHDATA_UTF8, GSS_C_NT_QVEL_MECHDATA_UTF16,
                            GSS_C_NT_QVEL_MECHDATA_UTF32, GSS_C_NT_QVEL_MECHDATA_EBCDIC}) {
    if (gssp_oid_equal(e.pNameType, t)) return true;
  }
  return false;
}

// The same test selects the elements in both directions, so whatever acquisition enciphered is
// what an inquiry deciphers. Running it twice in one direction would encipher twice. On failure
// the earlier elements stay transformed and the later ones do not, so callers must discard the
// whole name, as both callers here do.
OM_uint32 transformName(OM_uint32* pMinor, qxgss_name_desc_struct* pName, bool fEncipher) {
  for (std::size_t i = 0; i < pName->Count; ++i) {
    if (!isLogonText(pName->pElements[i])) continue;
    OM_uint32 major = transformElement(pMinor, &pName->pElements[i], fEncipher);
    if (major != GSS_S_COMPLETE) return major;
  }
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

}  // namespace

OM_uint32 ldapv3_INT_getthename(OM_uint32* pMinor, const ldapv3_cred_desc* pCred, qxgss_buffer_t pText) {
  *pText = qxgss_buffer_desc{0, nullptr};
  if (pCred == nullptr || pCred->PrincipalName == nullptr) {
    return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_DEFECTIVE_CRED);
  }
  const qxgss_name_elem* pElem = utf8Element(pCred->PrincipalName);
  if (pElem == nullptr) return ldap_result(pMinor, GSS_S_FAILURE, LDAP_E_MECHDATA_SYNTAX);
  // Only the descriptor is copied. The cipher call writes to a separate output, so the credential
  // keeps its enciphered text and can be used for further tokens.
  qxgss_buffer_desc enciphered = pElem->Name;
  OM_uint32 minor = 0;
  if (gssp_decrypt_buffer(&minor, &enciphered, pText) != GSS_S_COMPLETE) {
    gssp_release_secure_buffer(nullptr, pText);
    return ldap_result(pMinor, GSS_S_FAILURE, minor);
  }
  return ldap_result(pMinor, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_acquire_cred(OM_uint32* minor_status, qxgss_name_t desired_name, OM_uint32 /*time_req*/,
                              qxgss_OID_set /*desired_mechs*/, qxgss_cred_usage_t cred_usage,
                              qxgss_cred_id_t* output_cred_handle, qxgss_OID_set* actual_mechs, OM_uint32* time_rec) {
  if (output_cred_handle == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
  }
  // Usage 2 may come without a name. Such a credential can be acquired and inquired, but
  // ldapv3_init_sec_context refuses it because there is no logon text to send.
  if (desired_name == nullptr && cred_usage != 2) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_NAME);
  }
  if (cred_usage < 0 || cred_usage >= 3) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_INVALID_INPUT);
  // The zeroed block lets each failure below hand the credential to freeCred, whatever has been
  // filled in by then.
  auto* p = static_cast<ldapv3_cred_t>(std::calloc(1, sizeof(ldapv3_cred_desc)));
  if (p == nullptr) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NO_MEMORY);
  OM_uint32 minor = 0;
  if (gssp_inquire_version(&minor, &p->version) != GSS_S_COMPLETE) {
    freeCred(p);
    return ldap_result(minor_status, GSS_S_FAILURE, minor);
  }
  if (desired_name != nullptr) {
    // The credential owns its copy, so enciphering it below does not alter the caller's name, and
    // the caller may release that name afterwards.
    if (gssp_duplicate_name(&minor, desired_name, &p->PrincipalName) != GSS_S_COMPLETE) {
      freeCred(p);
      return ldap_result(minor_status, GSS_S_FAILURE, minor);
    }
    // Checked at acquisition so that a name without UTF-8 text fails here and not in the middle of
    // a handshake, when ldapv3_INT_getthename looks for that element.
    if (utf8Element(p->PrincipalName) == nullptr) {
      freeCred(p);
      return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_MECHDATA_SYNTAX);
    }
    if (transformName(&minor, p->PrincipalName, true) != GSS_S_COMPLETE) {
      freeCred(p);
      return ldap_result(minor_status, GSS_S_FAILURE, minor);
    }
  }
  // The requested time is not consulted: each credential carries this fixed lifetime, and time_rec
  // reports the same value.
  p->LifeTime = 0xffffffffu;
  p->pCredUsage = cred_usage;
  // The set is null when configuration could not look up the mechanism's OID. The short-circuit
  // then leaves minor at 0, which is why the failure below picks LDAP_E_ARGUMENT itself. The
  // caller's set is a second copy, independent of the one the credential keeps.
  if (ldapv3_oidset == nullptr || gssp_duplicate_oid_set(&minor, ldapv3_oidset, &p->oidMechs) != GSS_S_COMPLETE ||
      (actual_mechs != nullptr && gssp_duplicate_oid_set(&minor, p->oidMechs, actual_mechs) != GSS_S_COMPLETE)) {
    freeCred(p);
    return ldap_result(minor_status, GSS_S_FAILURE, ldapv3_oidset == nullptr ? LDAP_E_ARGUMENT : minor);
  }
  *output_cred_handle = reinterpret_cast<qxgss_cred_id_t>(p);
  if (time_rec != nullptr) *time_rec = 0xffffffffu;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_release_cred(OM_uint32* minor_status, qxgss_cred_id_t* cred_handle) {
  if (cred_handle == nullptr || *cred_handle == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_CRED);
  }
  ldapv3_cred_t p = asCred(*cred_handle);
  // The first failure decides the status: if both releases fail, the name's minor code is reported
  // and the set's is dropped. The block is freed and the handle cleared in either case, so the
  // caller must not release it again.
  OM_uint32 major = GSS_S_COMPLETE, minor = LDAP_S_SUCCESS, mi = 0;
  if (gssp_release_name(&mi, &p->PrincipalName) != GSS_S_COMPLETE) major = GSS_S_FAILURE, minor = mi;
  if (gssp_release_oid_set(&mi, &p->oidMechs) != GSS_S_COMPLETE && major == GSS_S_COMPLETE) {
    major = GSS_S_FAILURE, minor = mi;
  }
  std::free(p);
  *cred_handle = nullptr;
  return ldap_result(minor_status, major, minor);
}

OM_uint32 ldapv3_inquire_cred(OM_uint32* minor_status, qxgss_cred_id_t cred_handle, qxgss_name_t* name,
                              OM_uint32* lifetime, qxgss_cred_usage_t* cred_usage, qxgss_OID_set* mechanisms) {
  // Both pointer outputs are cleared before the handle is looked at, so an early return does not
  // leave stale pointers with the caller.
  if (name != nullptr) *name = nullptr;
  if (mechanisms != nullptr) *mechanisms = nullptr;
  if (cred_handle == nullptr) {
    if (lifetime != nullptr) *lifetime = 0xffffffffu;
    if (cred_usage != nullptr) *cred_usage = 0;
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_CRED);
  }
  ldapv3_cred_t p = asCred(cred_handle);
  OM_uint32 minor = 0;
  // The deciphering is done on a duplicate, so the credential's own text stays enciphered. The
  // caller receives the logon text in the clear and must release the name.
  if (name != nullptr && p->PrincipalName != nullptr) {
    if (gssp_duplicate_name(&minor, p->PrincipalName, name) != GSS_S_COMPLETE) {
      return ldap_result(minor_status, GSS_S_FAILURE, minor);
    }
    if (transformName(&minor, *name, false) != GSS_S_COMPLETE) {
      gssp_release_name(nullptr, name);
      return ldap_result(minor_status, GSS_S_FAILURE, minor);
    }
  }
  if (lifetime != nullptr) *lifetime = p->LifeTime;
  if (cred_usage != nullptr) *cred_usage = p->pCredUsage;
  // A set that cannot be copied does not fail the inquiry: the caller gets null here together with
  // the other answers, so it has to test the pointer.
  if (mechanisms != nullptr && gssp_duplicate_oid_set(&minor, p->oidMechs, mechanisms) != GSS_S_COMPLETE) {
    *mechanisms = nullptr;
  }
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}
