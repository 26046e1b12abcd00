// The life of a JWT context after establishment: deletion and the
// context queries, and the mechanism's configuration.
#include <openssl/crypto.h>

#include <cstdlib>

#include "algapi/algjwt.h"
#include "gssp2jwt/jwt_context.h"
#include "qxgss/gsspapi_registry.h"

// Holds the two globals the mechanism shares, its OID and its properties, and the calls that end
// or describe a context. JWT_configure fills both; the initiator then reads them when it creates a
// context, and the key code when it checks the server's group. The queries read the context
// without changing it and answer with fixed values for names and lifetime. Deletion releases what
// the context owns and ends by clearing the caller's handle, so it comes last in a context's life.
qxgss_OID jwt_oid = nullptr;
// Null until JWT_configure succeeds; the initiator and JWT_INT_SetDHCtx test it first and go on
// without the settings it would supply.
gssp_mechprops_t jwt_mechprops = nullptr;

namespace {
using jwt_int::asCtx;
}  // namespace

OM_uint32 JWT_configure(OM_uint32* pMinorStatus, OM_uint32 /*ClientServer*/, qxgss_buffer_t /*pLibPathBuf*/,
                        qxgss_buffer_t /*pConfigInfoBuf*/) {
  qxgss_OID pOid = nullptr;
  OM_uint32 major = gssp_mechstr_to_oid(pMinorStatus, "JWT", &pOid);
  if (major != GSS_S_COMPLETE) return major;
  jwt_oid = pOid;
  gssp_mechprops_t pProps = nullptr;
  OM_uint32 minor = 0;
  // The new properties are fetched into a local first, so a failed lookup leaves the earlier set
  // in place.
  if (gssp_get_mechprops(&minor, "JWT", &pProps) != GSS_S_COMPLETE) {
    return jwt_result(pMinorStatus, GSS_S_FAILURE, minor);
  }
  // A later configuration replaces the properties of an earlier one.
  if (jwt_mechprops != nullptr) gssp_release_mechprops(nullptr, &jwt_mechprops);
  jwt_mechprops = pProps;
  return jwt_result(pMinorStatus, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Releases go on after a failure, and the handle is cleared even then: the major status tells of
// trouble, not of a context still alive.
OM_uint32 JWT_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                 qxgss_buffer_t output_token) {
  if (context_handle == nullptr) {
    return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, JWT_E_INVALID_INPUT);
  }
  if (*context_handle == nullptr) return jwt_result(minor_status, GSS_S_NO_CONTEXT, JWT_E_INVALID_CONTEXT);
  JwtSecCtx_int_t p = asCtx(*context_handle);
  OM_uint32 major = GSS_S_COMPLETE, minor = JWT_S_SUCCESS;
  auto keep = [&](OM_uint32 m, OM_uint32 mi) {
    // The last failure wins: if the DH free fails and then a cipher context free fails, the caller
    // gets the second status.
    if (m != GSS_S_COMPLETE) major = m, minor = mi;
  };
  OM_uint32 mi = 0;
  if (p->pSrcName != nullptr) keep(gssp_release_name(&mi, &p->pSrcName), mi);
  if (p->pTargetName != nullptr) keep(gssp_release_name(&mi, &p->pTargetName), mi);
  if (p->pAlgDHCtx != nullptr) {
    ALG_uint32 status = 0;
    if (!AlgDH_Free(p->pAlgDHCtx, &status)) keep(GSS_S_FAILURE, status);
    p->pAlgDHCtx = nullptr;
  }
  gssp_release_secure_buffer(nullptr, &p->UserProperties);
  if (p->PeerPublicKey.Data != nullptr) std::free(p->PeerPublicKey.Data);
  gssp_release_secure_buffer(nullptr, &p->CredTokenCopy);
  gssp_release_secure_buffer(nullptr, &p->ExtLogDataCopy);
  for (int i = 0; i < JWT_QOP_COUNT; ++i) {
    if (p->pAlgCtx[i] != nullptr) {
      ALG_uint32 status = 0;
      if (!AlgINIT_FreeContext(p->pAlgCtx[i], &status)) keep(GSS_S_FAILURE, status);
      p->pAlgCtx[i] = nullptr;
    }
  }
  for (int i = 0; i < JWT_QOP_COUNT; ++i) {
    if (p->pQvelSecCtx[i] != nullptr) {
      OM_uint32 m = QvelSecCtx_delete_f(JWT_INT_mapper, &mi, &p->pQvelSecCtx[i]);
      if (m != GSS_S_COMPLETE) keep(GSS_S_FAILURE, mi);
    }
  }
  if (p->pConfigCacheEntry != nullptr) keep(gssp_release_cache_entry(&mi, p->hConfigCache, p->pConfigCacheEntry), mi);
  if (p->pTokenValidationCtx != nullptr) {
    ALG_uint32 status = 0;
    if (!AlgJWT_FreeContext(p->pTokenValidationCtx, &status)) keep(GSS_S_FAILURE, status);
  }
  std::free(p->pAlgQopEx);
  gssp_release_secure_buffer(nullptr, &p->ExchangedCredToken);
  std::free(p->pszDbUserName);
  // The struct itself is wiped after its members are released, because the calls above still read
  // their pointers from it.
  OPENSSL_cleanse(p, sizeof *p);
  std::free(p);
  *context_handle = nullptr;
  if (output_token != nullptr) gssp_release_buffer(nullptr, output_token);
  return jwt_result(minor_status, major, minor);
}

// Both names come back as a fresh anonymous name, even where the context holds a source name; the
// caller owns and releases them.
OM_uint32 JWT_inquire_context(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, qxgss_name_t* src_name,
                              qxgss_name_t* targ_name, OM_uint32* lifetime_rec, qxgss_OID* mech_type,
                              OM_uint32* ctx_flags, int* locally_initiated, int* open) {
  if (context_handle == nullptr) return jwt_result(minor_status, GSS_S_NO_CONTEXT, JWT_E_INVALID_CONTEXT);
  JwtSecCtx_int_t p = asCtx(context_handle);
  static const char kAnonymous[] = "<anonymous>";
  qxgss_buffer_desc anon{sizeof kAnonymous - 1, const_cast<char*>(kAnonymous)};
  OM_uint32 minor = 0;
  if (src_name != nullptr) {
    *src_name = nullptr;
    OM_uint32 major = gssp_import_name(&minor, &anon, GSS_C_NT_ANONYMOUS, src_name);
    if (major != GSS_S_COMPLETE) return jwt_result(minor_status, major, minor);
  }
  if (targ_name != nullptr) {
    *targ_name = nullptr;
    OM_uint32 major = gssp_import_name(&minor, &anon, GSS_C_NT_ANONYMOUS, targ_name);
    if (major != GSS_S_COMPLETE) {
      // The caller gets both names or neither: the source name already made is released when the
      // target name fails.
      if (src_name != nullptr) gssp_release_name(nullptr, src_name);
      return jwt_result(minor_status, major, minor);
    }
  }
  const bool fComplete = p->fCompletionStatus == JWT_CTX_COMPLETE;
  if (mech_type != nullptr) *mech_type = jwt_oid;
  if (lifetime_rec != nullptr) *lifetime_rec = 0xffffffffu;
  if (locally_initiated != nullptr) *locally_initiated = p->ClientOrServer == 0 ? 1 : 0;
  // An unfinished context is still described, with open set to 0.
  if (open != nullptr) *open = fComplete ? 1 : 0;
  // Completion adds bit 0x80: the flags are 0x30 before, 0xb0 after, and 0xb1 when delegation is
  // set as well.
  if (ctx_flags != nullptr) {
    *ctx_flags = fComplete ? 0xb0u : 0x30u;
    if (fComplete && p->fDelegation == 1) *ctx_flags |= 0x01u;
  }
  return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

OM_uint32 JWT_context_time(OM_uint32* minor_status, qxgss_ctx_id_t context_handle, OM_uint32* time_rec) {
  if (context_handle == nullptr) return jwt_result(minor_status, GSS_S_NO_CONTEXT, JWT_E_INVALID_CONTEXT);
  if (time_rec == nullptr) return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_INVALID_INPUT);
  *time_rec = 0xffffffffu;
  return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
}
