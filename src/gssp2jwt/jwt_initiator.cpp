// The JWT initiator: the ClientInfoToken offers the local cipher suites;
// the server's one token brings its group, public key and four QOPs; the
// EncryptedJwt answers with the client's public key and the token wrapped
// under QOP 0.
#include <cstdlib>
#include <cstring>

#include "gssp2jwt/jwt_context.h"
#include "qxgss/gssp_crypt.h"
#include "qxgss/gsspqop.h"

namespace {

using jwt_int::asCtx;

void makeEmpty(qxgss_buffer_t p) {
  if (p != nullptr) gssp_release_buffer(nullptr, p);
}

// Builds the opening token from the cipher suites this side offers. The context moves to
// JWT_CTX_CLIENT_INFO_SENT only after encoding succeeded, and the next call then goes to
// secondStep.
OM_uint32 firstToken(OM_uint32* pMinor, qxgss_ctx_id_t* context_handle, OM_uint32 req_flags,
                     qxgss_buffer_t input_token, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                     OM_uint32* time_rec) {
  JwtSecCtx_int_t pCtx = asCtx(*context_handle);
  ClientInfoTokenDescStruct token{};
  // Failure here deletes the whole context and sets the caller's handle to null, so a further call
  // with that handle begins a new context.
  auto fail = [&](OM_uint32 major, OM_uint32 minor) {
    JWT_INT_FreeClientInfoToken(&token);
    OM_uint32 ignored = 0;
    JWT_delete_sec_context(&ignored, context_handle, nullptr);
    return jwt_result(pMinor, major, minor);
  };
  if (input_token != nullptr && input_token->length != 0) return fail(GSS_S_DEFECTIVE_TOKEN, JWT_E_TOKEN);
  gssp_cipher_suites_desc suites{0, nullptr};
  OM_uint32 minor = 0;
  OM_uint32 major = gssp_get_offered_cipher_suites(&minor, &suites);
  if (major != GSS_S_COMPLETE) return fail(major, minor);
  qxgss_buffer_desc parcel{suites.length, suites.ciphersuites};
  // Only the low byte of the requested flags travels: 0x1b0 is sent as 0xb0.
  JWT_INT_PrepareClientInfoToken(&parcel, static_cast<std::uint8_t>(req_flags & 0xffu), &token);
  major = Jwt_EncodeClientInfoToken(&minor, token, output_token);
  if (major != GSS_S_COMPLETE) return fail(major, minor);
  JWT_INT_ClientReturns(pCtx, JWT_S_CONTINUE_NEEDED, ret_flags, time_rec);
  JWT_INT_FreeClientInfoToken(&token);
  pCtx->ClientOrServer = 0;
  pCtx->fCompletionStatus = JWT_CTX_CLIENT_INFO_SENT;
  return jwt_result(pMinor, GSS_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED);
}

// Takes the server's token to a finished context. The order is fixed: group and own key pair, peer
// key, QOPs, shared secret, per-QOP contexts, then the wrapped token, since the later steps read
// what the earlier ones left in pCtx.
OM_uint32 secondStep(OM_uint32* pMinor, Jwt_cred_id_int_t pCred, JwtSecCtx_int_t pCtx, qxgss_OID mech_type,
                     OM_uint32 req_flags, qxgss_buffer_t input_token, qxgss_buffer_t output_token,
                     OM_uint32* ret_flags, OM_uint32* time_rec) {
  // These refusals come before pCtx is touched, so the caller may call again with a proper token.
  if (input_token == nullptr || input_token->value == nullptr || input_token->length == 0) {
    return jwt_result(pMinor, GSS_S_DEFECTIVE_TOKEN, JWT_E_TOKEN);
  }
  if (output_token == nullptr) return jwt_result(pMinor, GSS_S_FAILURE, JWT_E_TOKEN);
  ServerInfoTokenDescStruct server{};
  EncryptedJwtTokenDescStruct encrypted{};
  KeyExchageParamsDescStruct mine{};
  qxgss_buffer_desc secret{0, nullptr}, payload{0, nullptr};
  OM_uint32 minor = 0;
  // Unlike firstToken, a failure here keeps the context and its state JWT_CTX_CLIENT_INFO_SENT;
  // the caller still owns it and has to delete it. minor is captured by reference, so the value
  // set by the failing step is what gets reported.
  auto fail = [&](OM_uint32 major) {
    JWT_INT_FreeEncryptedJWTToken(&encrypted);
    JWT_INT_FreeServerInfoToken(&server);
    JWT_INT_FreeKeyExchangeParams(&mine);
    gssp_release_buffer(nullptr, &payload);
    gssp_release_secure_buffer(nullptr, &secret);
    std::free(pCtx->pAlgQopEx);
    pCtx->pAlgQopEx = nullptr;
    pCtx->algQopCount = 0;
    // A context whose exchange failed protects nothing, and keeps no keys
    // that a later attempt would find in place.
    pCtx->fProtReady = 0;
    for (int i = 0; i < JWT_QOP_COUNT; ++i) {
      QvelSecCtx_delete_f(JWT_INT_mapper, nullptr, &pCtx->pQvelSecCtx[i]);
      if (pCtx->pAlgCtx[i] != nullptr) AlgINIT_FreeContext(pCtx->pAlgCtx[i], nullptr);
      pCtx->pAlgCtx[i] = nullptr;
    }
    return jwt_result(pMinor, major, minor);
  };
  OM_uint32 major = Jwt_DecodeServerInfoToken(&minor, input_token, &server);
  if (major != GSS_S_COMPLETE) return fail(GSS_S_FAILURE);
  // The first zero marks this side as the client; JWT_wrap and JWT_get_mic later put it into the
  // headers of their tokens.
  major = JWT_INT_SetSecCtx(pCred->CredAddOn.PrincipalName, nullptr, 0, 0, mech_type, server.TokenHeader,
                            server.KeyExchangeParams, pCtx, &minor);
  if (major != GSS_S_COMPLETE) return fail(major);
  major = JWT_INT_UpdatePeerPublicKey(pCtx, server.KeyExchangeParams, &minor);
  if (major != GSS_S_COMPLETE) return fail(major);
  std::free(pCtx->pAlgQopEx);
  pCtx->pAlgQopEx = nullptr;
  pCtx->algQopCount = 0;
  major = gssp_inquire_qops(&minor, &server.QOPParcel, &pCtx->algQopCount, &pCtx->pAlgQopEx);
  if (major != GSS_S_COMPLETE) return fail(major);
  // The key setup walks JWT_QOP_COUNT entries of this array, so a shorter list must stop here.
  if (pCtx->pAlgQopEx == nullptr || pCtx->algQopCount != JWT_QOP_COUNT) {
    minor = JWT_E_QOP_COUNT;
    return fail(GSS_S_FAILURE);
  }
  // Only levels this side offered are keyed: a gateway's choice outside
  // the configuration or the cipher suites sent is refused.
  major = gssp_check_chosen_qops(&minor, jwt_oid, pCtx->algQopCount, pCtx->pAlgQopEx);
  if (major != GSS_S_COMPLETE) return fail(major);
  major = JWT_INT_ComputeSharedSecret(pCtx, &secret, &minor);
  if (major != GSS_S_COMPLETE) return fail(major);
  // The payload wrapped below takes number 1, so the first message the application protects goes
  // out as 2.
  pCtx->mySeqNum = 1;
  // The server numbers its tokens from 1 as well.
  pCtx->peerSeqNum = 1;
  // The qvel contexts are built on the cipher contexts, so JWT_INT_SetAlgCtx runs first; the
  // secret is released straight after, whether or not keying worked.
  major = JWT_INT_SetAlgCtx(pCtx, secret, &minor);
  if (major == GSS_S_COMPLETE) major = JWT_INT_SetQvelSecCtx(pCtx, secret, &minor);
  gssp_release_secure_buffer(nullptr, &secret);
  if (major != GSS_S_COMPLETE) return fail(major);
  major = JWT_INT_GetMypublicKey(pCtx, &mine, &minor);
  if (major != GSS_S_COMPLETE) return fail(major);
  // Has to be set before the payload is encrypted, because JWT_wrap refuses a context that is not
  // ready; fail clears it again if a later step goes wrong.
  pCtx->fProtReady = 1;
  qxgss_buffer_desc token{0, nullptr};
  // The credential keeps its token encrypted; this clear copy lives just long enough to be wrapped
  // and is released on both outcomes.
  major = gssp_decrypt_buffer(&minor, &pCred->CredToken, &token);
  if (major == GSS_S_COMPLETE) {
    major = JWT_INT_EncryptPayload(pCtx, &token, &pCred->ExtLogData, &payload, &minor);
  }
  gssp_release_secure_buffer(nullptr, &token);
  if (major != GSS_S_COMPLETE) return fail(major);
  JWT_INT_PrepareEncryptedJwtToken(&payload, static_cast<std::uint8_t>(req_flags & 0xffu), &mine, &encrypted);
  major = Jwt_EncodeEncryptedJwt(&minor, encrypted, output_token);
  if (major != GSS_S_COMPLETE) return fail(major);
  JWT_INT_FreeEncryptedJWTToken(&encrypted);
  JWT_INT_FreeServerInfoToken(&server);
  // Set only once the last token is encoded, so an encoding failure does not show as an open
  // context.
  pCtx->fCompletionStatus = JWT_CTX_COMPLETE;
  JWT_INT_ClientReturns(pCtx, JWT_S_SUCCESS, ret_flags, time_rec);
  return jwt_result(pMinor, GSS_S_COMPLETE, JWT_S_SUCCESS);
}

}  // namespace

// One call per step: a null handle creates the context, and the stored fCompletionStatus picks the
// step. The credential is checked on each call, even once the context is complete.
OM_uint32 JWT_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                               qxgss_ctx_id_t* context_handle, qxgss_name_t /*target_name*/, qxgss_OID mech_type,
                               OM_uint32 req_flags, OM_uint32 /*time_req*/,
                               qxgss_channel_bindings_t /*input_chan_bindings*/, qxgss_buffer_t input_token,
                               qxgss_OID* actual_mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                               OM_uint32* time_rec) {
  if (context_handle == nullptr) {
    return jwt_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, JWT_E_INVALID_ARGUMENT);
  }
  auto* pCred = reinterpret_cast<Jwt_cred_id_int_t>(initiator_cred_handle);
  if (pCred == nullptr || pCred->CredToken.value == nullptr || pCred->CredToken.length == 0) {
    return jwt_result(minor_status, GSS_S_NO_CRED, JWT_E_NO_CREDENTIALS);
  }
  if (actual_mech_type != nullptr) *actual_mech_type = jwt_oid;
  if (*context_handle == nullptr) {
    if (jwt_mechprops != nullptr && jwt_mechprops->MechanismIgnoresQop) {
      return jwt_result(minor_status, GSS_S_FAILURE, QXGSS_MINOR_IGNORES_QOP_WRONG);
    }
    // Zeroed memory matters: fCompletionStatus is not set here, so a new context reaches
    // firstToken because zero reads as JWT_CTX_NEW, and the cleanup code finds null pointers.
    auto* pNew = static_cast<JwtSecCtx_int_t>(std::calloc(1, sizeof(JwtSecCtxDescStruct)));
    if (pNew == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_NO_MEMORY);
    // Copied at creation, so a later JWT_configure does not change a context under way; without
    // properties both checks stay off.
    if (jwt_mechprops != nullptr) {
      pNew->fReplay = jwt_mechprops->ReplayDetection;
      pNew->fSequence = jwt_mechprops->OutOfSequenceDetection;
    }
    *context_handle = reinterpret_cast<qxgss_ctx_id_t>(pNew);
  }
  JwtSecCtx_int_t pCtx = asCtx(*context_handle);
  switch (pCtx->fCompletionStatus) {
    case JWT_CTX_NEW:
      return firstToken(minor_status, context_handle, req_flags, input_token, output_token, ret_flags, time_rec);
    case JWT_CTX_CLIENT_INFO_SENT:
      return secondStep(minor_status, pCred, pCtx, mech_type, req_flags, input_token, output_token, ret_flags,
                        time_rec);
    // A call after completion repeats the success answer and sends nothing.
    case JWT_CTX_COMPLETE:
      JWT_INT_ClientReturns(pCtx, JWT_S_SUCCESS, ret_flags, time_rec);
      if (output_token == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_TOKEN);
      makeEmpty(output_token);
      return jwt_result(minor_status, GSS_S_COMPLETE, JWT_S_SUCCESS);
    default:
      if (output_token == nullptr) return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_TOKEN);
      makeEmpty(output_token);
      return jwt_result(minor_status, GSS_S_FAILURE, JWT_E_INTERNAL);
  }
}
