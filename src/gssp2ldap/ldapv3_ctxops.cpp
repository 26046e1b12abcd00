// The life of an LDAP context after establishment: deletion, export of the
// shared secret, the context queries and the informational slots.
#include <cstdlib>
#include <cstring>

#include "gssp2ldap/ldapv3_context.h"
#include "qxgss/gsspqopnames.h"

namespace {
using ldapv3_int::asCtx;
}  // namespace

// Works on a context abandoned at any stage, since each key slot is tested before it is released.
// The OID and the legacy QOP are borrowed from process-wide settings and are therefore left alone.
OM_uint32 ldapv3_INT_freesecctx(LdapSecCtx_int_t* ppCtx) {
  LdapSecCtx_int_t p = *ppCtx;
  if (p == nullptr) return GSS_S_COMPLETE;
  gssp_release_name(nullptr, &p->pSrcName);
  gssp_release_name(nullptr, &p->pTargetName);
  if (p->pAlgDHCtx != nullptr) AlgDH_Free(p->pAlgDHCtx, nullptr);
  for (int i = 0; i < LDAP_QOP_COUNT; ++i) {
    if (p->pAlgCtx[i] != nullptr) AlgINIT_FreeContext(p->pAlgCtx[i], nullptr);
    if (p->pQvelSecCtx[i] != nullptr) QvelSecCtx_delete_f(ldapv3_INT_mapper, nullptr, &p->pQvelSecCtx[i]);
  }
  gssp_release_secure_buffer(nullptr, &p->UserProperties);
  std::free(p->pAlgQopEx);
  // Wiping has to follow the releases above, because it also zeroes the pointers they read. It
  // clears the sequence numbers and flags along with them before the block returns to the heap.
  OPENSSL_cleanse(p, sizeof *p);
  std::free(p);
  *ppCtx = nullptr;
  return GSS_S_COMPLETE;
}

OM_uint32 ldapv3_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_buffer_t output_token) {
  // A null handle counts as already deleted and still gives success, so deleting twice through the
  // same variable does no harm.
  if (context_handle != nullptr && *context_handle != nullptr) {
    LdapSecCtx_int_t p = asCtx(*context_handle);
    // This clears only the local copy of the pointer, so the caller's handle has to be cleared
    // separately.
    ldapv3_INT_freesecctx(&p);
    *context_handle = nullptr;
  }
  // Only the length is reset. A buffer the caller left in value is neither freed nor cleared.
  if (output_token != nullptr) output_token->length = 0;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// A successful export consumes the context: it is freed and the handle becomes null. After a
// failure the context remains and the caller still has to delete it.
OM_uint32 ldapv3_export_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_buffer_t interprocess_token) {
  if (context_handle == nullptr || *context_handle == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, LDAP_E_NULL_CONTEXT);
  }
  LdapSecCtx_int_t p = asCtx(*context_handle);
  // The flag is set by the initiator once the shared secret has been computed, so beyond this test
  // the Diffie-Hellman context exists and has a secret to give.
  if (!(p->fFlags & LDAP_F_PROT_READY)) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_NOT_READY);
  if (interprocess_token == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
  }
  const std::uint32_t cb = p->cbPKeySize;
  // The secret's length travels in 16 bits.
  if (cb > 0xffffu) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_INVALID_KEY);
  // Four bytes precede the secret: two fixed bytes and the 16-bit length. A 256-byte secret makes
  // a 260-byte token. The allocator has already set the minor status on failure, so its result is
  // returned as it is.
  OM_uint32 major = ldapv3_INT_allocatetoken(minor_status, interprocess_token, cb + 4);
  if (major != GSS_S_COMPLETE) return major;
  QvelSecret secret(cb);
  ALG_uint32 n = cb, status = 0;
  if (!AlgDH_GetDHKey(p->pAlgDHCtx, ALG_DH_KEY_SECRET, secret.data(), &n, &status)) {
    // The token was allocated before the secret was fetched, so it must be taken back here or the
    // caller would receive a buffer without a key in it.
    gssp_release_secure_buffer(nullptr, interprocess_token);
    return ldap_result(minor_status, GSS_S_FAILURE, status);
  }
  auto* pb = static_cast<unsigned char*>(interprocess_token->value);
  pb[0] = 2;
  pb[1] = 0;
  // The cast loses nothing because larger sizes were refused above. A length of 256 is stored as
  // the bytes 0, 1 on a little-endian machine and 1, 0 on a big-endian one, so exporter and
  // importer must share a byte order.
  const std::uint16_t len16 = static_cast<std::uint16_t>(cb);
  std::memcpy(pb + 2, &len16, 2);  // host order, as the importer reads it
  std::memcpy(pb + 4, secret.data(), cb);
  ldapv3_INT_freesecctx(&p);
  *context_handle = nullptr;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                                 qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open) {
  if (context_handle == nullptr) {
    return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_CONTEXT);
  }
  const LdapSecCtx_int_t p = asCtx(context_handle);
  OM_uint32 minor = 0;
  if (src_name != nullptr) {
    *src_name = nullptr;
    // A context without a name gives null and success. The initiator supplies the names only while
    // handling the gateway's first reply, so callers must expect null.
    if (p->pSrcName != nullptr && gssp_duplicate_name(&minor, p->pSrcName, src_name) != GSS_S_COMPLETE) {
      return ldap_result(minor_status, GSS_S_FAILURE, minor);
    }
  }
  if (targ_name != nullptr) {
    *targ_name = nullptr;
    if (p->pTargetName != nullptr && gssp_duplicate_name(&minor, p->pTargetName, targ_name) != GSS_S_COMPLETE) {
      // The source name was already copied for the caller, who will not look for it after an
      // error, so it is released here.
      if (src_name != nullptr) gssp_release_name(nullptr, src_name);
      return ldap_result(minor_status, GSS_S_FAILURE, minor);
    }
  }
  // This is the process-wide OID itself, not a copy: the caller must not free it, and it is null
  // if configuration did not find the mechanism.
  if (mech_type != nullptr) *mech_type = ldapv3_oid;
  ldapv3_INT_setretargs(p, ctx_flags, lifetime_rec);
  // Constant because this mechanism only initiates: ldapv3_accept_sec_context refuses to create
  // contexts.
  if (locally_initiated != nullptr) *locally_initiated = 1;
  // Open means that the user-property records have arrived. A context can already hold keys and
  // wrap the logon text while this still reports 0.
  if (open != nullptr) *open = p->fCompletionStatus == LDAP_CTX_SETUP_COMPLETE ? 1 : 0;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// The context is tested for null but not read: contexts have no expiry of their own, so the answer
// is the same constant for each of them.
OM_uint32 ldapv3_context_time(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, OM_uint32* time_rec) {
  if (context_handle == nullptr) return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_CONTEXT);
  if (time_rec == nullptr) return ldap_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
  *time_rec = 0xffffffffu;
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_inquire_properties_for_user(OM_uint32* pMinorStatus, qxgss_ctx_id_t pContextHandle,
                                             qxgss_buffer_t pUserPropBuffer) {
  if (pContextHandle == nullptr) return ldap_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_CONTEXT);
  if (pUserPropBuffer == nullptr) {
    return ldap_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
  }
  *pUserPropBuffer = qxgss_buffer_desc{0, nullptr};
  const auto* p = asCtx(pContextHandle);
  // Success with an empty buffer means that there are no records, either because the gateway sent
  // none or because its last token has not been received yet. Callers that need to tell these
  // apart can ask ldapv3_inquire_context whether the context is open.
  if (p->UserProperties.length != 0 && p->UserProperties.value != nullptr) {
    OM_uint32 minor = 0;
    // The caller gets its own copy, in host byte order like the original, and it stays valid after
    // the context is deleted.
    if (gssp_duplicate_buffer(&minor, &p->UserProperties, pUserPropBuffer) != GSS_S_COMPLETE) {
      return ldap_result(pMinorStatus, GSS_S_FAILURE, minor);
    }
  }
  return ldap_result(pMinorStatus, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_inquire_names_for_mech(OM_uint32* pMinorStatus, qxgss_OID /*pMechanism*/,
                                        qxgss_OID_set* ppNameTypes) {
  if (ppNameTypes == nullptr) {
    return ldap_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
  }
  OM_uint32 minor = 0;
  if (gssp_create_empty_oid_set(&minor, ppNameTypes) != GSS_S_COMPLETE) {
    return ldap_result(pMinorStatus, GSS_S_FAILURE, minor);
  }
  // The text encodings listed here are the ones the credential code recognizes as logon text and
  // enciphers. An encoding added here needs adding to isLogonText as well, or its text would stay
  // in the clear in the credential.
  const qxgss_OID types[] = {GSS_C_NT_QVEL_MECHDATA_ISO8859_1, GSS_C_NT_QVEL_MECHDATA_UTF8,
                             GSS_C_NT_QVEL_MECHDATA_UTF16,     GSS_C_NT_QVEL_MECHDATA_UTF32,
                             GSS_C_NT_QVEL_MECHDATA_EBCDIC,    GSS_QVEL_NT_USER_PASSWORD_ACCOUNT_DATA};
  for (qxgss_OID t : types) {
    if (gssp_add_oid_set_member(&minor, t, ppNameTypes) != GSS_S_COMPLETE) {
      // A half-filled set is withdrawn, so the caller sees either the complete list or an error.
      gssp_release_oid_set(nullptr, ppNameTypes);
      return ldap_result(pMinorStatus, GSS_S_FAILURE, minor);
    }
  }
  return ldap_result(pMinorStatus, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_indicate_mechs(OM_uint32* minor_status, qxgss_OID_set* mech_set) {
  // Without a place for the answer there is nothing to do, and that counts as success here, unlike
  // in ldapv3_inquire_names_for_mech.
  if (mech_set == nullptr) return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
  OM_uint32 minor = 0;
  // Configuration can leave the OID null when the look-up fails, and a null member must not be put
  // in the set.
  if (ldapv3_oid == nullptr) return ldap_result(minor_status, GSS_S_FAILURE, LDAP_E_ARGUMENT);
  if (gssp_create_empty_oid_set(&minor, mech_set) != GSS_S_COMPLETE ||
      gssp_add_oid_set_member(&minor, ldapv3_oid, mech_set) != GSS_S_COMPLETE) {
    gssp_release_oid_set(nullptr, mech_set);
    return ldap_result(minor_status, GSS_S_FAILURE, minor);
  }
  return ldap_result(minor_status, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_qop_string_to_int(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_buffer_t pQopValueBuffer,
                                   qxgss_qop_t* pQopValueInt) {
  OM_uint32 major = gssp_qop_string_to_int_DLMH(pMinorStatus, pMechTypeOid, pQopValueBuffer, pQopValueInt);
  // GSS-API keeps errors in the upper 16 bits of the major status and supplementary information in
  // the lower 16. A status of 0x10000 is therefore returned as an error, while a status of 1 is
  // replaced by plain success below.
  if (major > 0xffffu) return major;
  return ldap_result(pMinorStatus, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_qop_int_to_string(OM_uint32* pMinorStatus, qxgss_OID pMechTypeOid, qxgss_qop_t QopValueInt,
                                   qxgss_buffer_t pQopValueBuffer) {
  OM_uint32 major = gssp_qop_int_to_string_DLMH(pMinorStatus, pMechTypeOid, QopValueInt, pQopValueBuffer);
  // Same split as in ldapv3_qop_string_to_int: informational bits are dropped and errors pass
  // through with the minor status the helper set.
  if (major > 0xffffu) return major;
  return ldap_result(pMinorStatus, GSS_S_COMPLETE, LDAP_S_SUCCESS);
}
