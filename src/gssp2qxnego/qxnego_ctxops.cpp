// The context steps of QXNEGO: the initiator's and the acceptor's, the
// creation of a context and its deletion.
#include <cstdlib>

#include "gssp2qxnego/qxnego_internal.h"
#include "gssp2qxnego/qxnego_log.h"
#include "gssp2qxnego/qxnego_tokens.h"

namespace {

using qxnego_int::asCtx;
// Performs one negotiation step per call, for the initiator or the acceptor. A null handle starts
// a context and acquires the candidates' credentials; a later call first takes in the peer's
// answer. Each side then steps its candidates, selects among them and builds the output token, in
// that order. QXNEGO_INT_SetReturns turns the state into the caller's status, and is also asked
// before the candidates are stepped whether there is anything left to do. The handle is stored
// before most steps that can fail, so after an error the caller may hold a context it must delete.
const QxnegoCredDescStruct* asConstCred(qxgss_cred_id_t h) { return reinterpret_cast<const QxnegoCredDescStruct*>(h); }

bool continueNeeded(OM_uint32 major, OM_uint32 minor) {
  // Both values must match: a continue status with another minor code ends the step and is
  // returned to the caller as it is.
  return major == GSS_S_CONTINUE_NEEDED && minor == QXNEGO_S_CONTINUE_NEEDED;
}

}  // namespace

OM_uint32 QXNEGO_INT_InitializeContext(OM_uint32* pMinorStatus, std::uint32_t IsInitiator,
                                       QxnegoSecCtxDescStruct** ppCtx) {
  if (ppCtx == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_NO_CONTEXT, QXNEGO_E_INVALID_CONTEXT);
  }
  // An existing context is left untouched and counts as success; the callers here pass a null
  // pointer to get a new one.
  if (*ppCtx != nullptr) return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
  // Zeroed memory gives the fields not set below their start value, so TokenNum begins at 0 and
  // the cleanup can run on a partly built context.
  auto* p = static_cast<QxnegoSecCtxDescStruct*>(std::calloc(1, sizeof(QxnegoSecCtxDescStruct)));
  if (p == nullptr) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_CALLOC);
  NegContext_desc& ctx = p->NegCtx;
  ctx.IsInitiator = IsInitiator;
  ctx.NegState = NEG_STATE_INCOMPLETE;
  ctx.NegStateFromPeer = NEG_STATE_INCOMPLETE;
  // -1 means that nothing is selected; the 0 left by calloc would read as the first entry.
  ctx.SelectedMechInfoIndex = -1;
  ctx.SelectedMechListIndex = -1;
  OM_uint32 minor = 0;
  OM_uint32 major = QXNEGO_INT_InitNegLog(&minor, &ctx.NegLog);
  // Whatever the log reported, the caller sees GSS_S_FAILURE with QXNEGO_E_CALLOC.
  if (major != GSS_S_COMPLETE) {
    major = GSS_S_FAILURE;
    minor = QXNEGO_E_CALLOC;
  } else {
    // Derives the context's own list from the process-wide one, so QXNEGO_configure must have run
    // before a context is created.
    major = QXNEGO_INT_GetNegMechList(&minor, &QxnegoMechList, &ctx.NegMechList, &ctx);
  }
  if (major != GSS_S_COMPLETE) {
    auto h = reinterpret_cast<qxgss_ctx_id_t>(p);
    // Uses the normal delete path on a local handle, so *ppCtx stays null. The null minor pointer
    // keeps the code of the step that failed for the return below.
    QXNEGO_delete_sec_context(nullptr, &h, nullptr);
    return qxnego_result(pMinorStatus, major, minor);
  }
  *ppCtx = p;
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

OM_uint32 QXNEGO_init_sec_context(OM_uint32* minor_status, qxgss_cred_id_t initiator_cred_handle,
                                  qxgss_ctx_id_t* context_handle, qxgss_name_t target_name, qxgss_OID /*mech_type*/,
                                  OM_uint32 req_flags, OM_uint32 time_req,
                                  qxgss_channel_bindings_t input_chan_bindings, qxgss_buffer_t input_token,
                                  qxgss_OID* actual_mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                  OM_uint32* time_rec) {
  // Starts out as QXNEGO's own OID; the same pointer goes to the helpers below, which may replace
  // it.
  if (actual_mech_type != nullptr) *actual_mech_type = pQxnegoMechOid;
  if (context_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_NO_CONTEXT, QXNEGO_E_INVALID_CONTEXT);
  }
  if (output_token == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_NULL_BUFFER);
  }
  // Done before the first step that can fail, so an error on the way to the token leaves the
  // caller with an empty one.
  output_token->length = 0;
  output_token->value = nullptr;
  OM_uint32 minor = 0, major = GSS_S_COMPLETE;
  NegMechTokenType_et type = NEG_MECH_TOKENTYPE_INIT;
  // The first call has no answer from the peer yet, and input_token is not looked at in this
  // branch.
  if (*context_handle == nullptr) {
    QxnegoSecCtxDescStruct* p = nullptr;
    major = QXNEGO_INT_InitializeContext(&minor, 1, &p);
    if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
    *context_handle = reinterpret_cast<qxgss_ctx_id_t>(p);
    // The handle is already with the caller, so a failure from here on leaves a context that must
    // be released with QXNEGO_delete_sec_context.
    const QxnegoCredDescStruct* pCred = asConstCred(initiator_cred_handle);
    if ((major = QXNEGO_INT_Mechs_Acquire_Creds(&minor, pCred, &p->NegCtx)) != GSS_S_COMPLETE ||
        (major = QXNEGO_INT_SetAuthInfo(&minor, pCred, &p->NegCtx)) != GSS_S_COMPLETE) {
      return qxnego_result(minor_status, major, minor);
    }
  } else {
    NegContext_desc* pCtx = &asCtx(*context_handle)->NegCtx;
    // Counted on later calls and not on the first one, so the count is raised to 1 at the second
    // call.
    ++pCtx->TokenNum;
    major = QXNEGO_INT_ProcessInputToken(&minor, NEG_MECH_TOKENTYPE_RESP, input_token, pCtx);
    if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
    // The peer's answer may already have settled the negotiation. In that case its status goes
    // straight back with an empty output token, and the candidates are not stepped again. The
    // initiator passes null for the source name and the delegated credential.
    major = QXNEGO_INT_SetReturns(&minor, pCtx, nullptr, actual_mech_type, ret_flags, time_rec, nullptr);
    if (!continueNeeded(major, minor)) return qxnego_result(minor_status, major, minor);
    type = NEG_MECH_TOKENTYPE_RESP;
  }
  NegContext_desc* pCtx = &asCtx(*context_handle)->NegCtx;
  // The order matters: the candidates' results must be there before one is selected, and the token
  // is built from the state after the selection. The first failure ends the chain with major and
  // minor describing it.
  if ((major = QXNEGO_INT_Mechs_Init_Contexts(&minor, target_name, req_flags, time_req, input_chan_bindings,
                                              actual_mech_type, ret_flags, time_rec, pCtx)) != GSS_S_COMPLETE ||
      (major = QXNEGO_INT_SelectMechanism(&minor, pCtx)) != GSS_S_COMPLETE ||
      (major = QXNEGO_INT_ConstructOutputToken(&minor, type, pCtx, output_token)) != GSS_S_COMPLETE) {
    return qxnego_result(minor_status, major, minor);
  }
  // Asked again because the steps above may have changed the state, so a token can go out together
  // with either a final or a continue status.
  major = QXNEGO_INT_SetReturns(&minor, pCtx, nullptr, actual_mech_type, ret_flags, time_rec, nullptr);
  return qxnego_result(minor_status, major, minor);
}

OM_uint32 QXNEGO_accept_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_cred_id_t acceptor_cred_handle, qxgss_buffer_t input_token,
                                    qxgss_channel_bindings_t input_chan_bindings, qxgss_name_t* src_name,
                                    qxgss_OID* mech_type, qxgss_buffer_t output_token, OM_uint32* ret_flags,
                                    OM_uint32* time_rec, qxgss_cred_id_t* delegated_cred_handle) {
  if (mech_type != nullptr) *mech_type = pQxnegoMechOid;
  if (context_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_NO_CONTEXT, QXNEGO_E_INVALID_CONTEXT);
  }
  if (output_token == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_NULL_BUFFER);
  }
  output_token->length = 0;
  output_token->value = nullptr;
  OM_uint32 minor = 0, major = GSS_S_COMPLETE;
  if (*context_handle == nullptr) {
    QxnegoSecCtxDescStruct* p = nullptr;
    major = QXNEGO_INT_InitializeContext(&minor, 0, &p);
    if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
    *context_handle = reinterpret_cast<qxgss_ctx_id_t>(p);
    NegContext_desc* pCtx = &p->NegCtx;
    // Must come before the loop below, which goes by IsMechInPeer for each candidate.
    major = QXNEGO_INT_ProcessInputToken(&minor, NEG_MECH_TOKENTYPE_INIT, input_token, pCtx);
    if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
    // Rejects the candidates that the initiator did not offer, before any credential is acquired.
    // With three candidates of which the peer offers the first and the third, the second alone
    // becomes REJECTED with the reason NOT_AVAILABLE_AT_CLIENT.
    for (std::uint32_t i = 0; i < pCtx->NegMechList.Count; ++i) {
      NegMechEntry_desc* e = &pCtx->NegMechList.pNegMech[i];
      if (e->IsMechInPeer) continue;
      major = QXNEGO_INT_NegMechStateChange(&minor, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_NOT_AVAILABLE_AT_CLIENT,
                                            0, 0, nullptr, e);
      if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
    }
    // Unlike the initiator, the acceptor does not call QXNEGO_INT_SetAuthInfo after this.
    major = QXNEGO_INT_Mechs_Acquire_Creds(&minor, asConstCred(acceptor_cred_handle), pCtx);
    if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
  } else {
    NegContext_desc* pCtx = &asCtx(*context_handle)->NegCtx;
    ++pCtx->TokenNum;
    // After the first token the acceptor expects the response form, just as the initiator does.
    major = QXNEGO_INT_ProcessInputToken(&minor, NEG_MECH_TOKENTYPE_RESP, input_token, pCtx);
    if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
  }
  NegContext_desc* pCtx = &asCtx(*context_handle)->NegCtx;
  // Runs on the first and on later calls alike, after the peer's token was read and before a
  // candidate is stepped, so its outcome counts in the check that follows.
  if ((major = QXNEGO_INT_Apply_Policy_Info(&minor, nullptr, pCtx)) != GSS_S_COMPLETE ||
      (major = QXNEGO_INT_Apply_Authorization_Rules(&minor, pCtx)) != GSS_S_COMPLETE) {
    return qxnego_result(minor_status, major, minor);
  }
  major = QXNEGO_INT_SetReturns(&minor, pCtx, src_name, mech_type, ret_flags, time_rec, delegated_cred_handle);
  // If the token, the policy or the authorization rules have already decided the outcome, the call
  // ends here and no output token is built.
  if (!continueNeeded(major, minor)) return qxnego_result(minor_status, major, minor);
  // Same order as on the initiator's side: step the candidates, select, then encode. The
  // acceptor's answer has the response form even on the first call.
  if ((major = QXNEGO_INT_Mechs_Accept_Contexts(&minor, input_chan_bindings, src_name, mech_type, ret_flags,
                                                time_rec, delegated_cred_handle, pCtx)) != GSS_S_COMPLETE ||
      (major = QXNEGO_INT_SelectMechanism(&minor, pCtx)) != GSS_S_COMPLETE ||
      (major = QXNEGO_INT_ConstructOutputToken(&minor, NEG_MECH_TOKENTYPE_RESP, pCtx, output_token)) !=
          GSS_S_COMPLETE) {
    return qxnego_result(minor_status, major, minor);
  }
  // Gives the final status of the step and fills the caller's outputs from the state after the
  // selection.
  major = QXNEGO_INT_SetReturns(&minor, pCtx, src_name, mech_type, ret_flags, time_rec, delegated_cred_handle);
  return qxnego_result(minor_status, major, minor);
}

OM_uint32 QXNEGO_delete_sec_context(OM_uint32* minor_status, qxgss_ctx_id_t* context_handle,
                                    qxgss_buffer_t output_token) {
  if (context_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_NO_CONTEXT, QXNEGO_E_INVALID_CONTEXT);
  }
  if (*context_handle == nullptr) {
    return qxnego_result(minor_status, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, QXNEGO_E_INVALID_CONTEXT);
  }
  QxnegoSecCtxDescStruct* p = asCtx(*context_handle);
  OM_uint32 minor = 0;
  // The result is kept and reported at the end, so that a failure here does not stop the rest from
  // being released.
  OM_uint32 major = QXNEGO_INT_ReleaseNegContext(&minor, &p->NegCtx);
  // The user properties lie outside NegCtx and need a release of their own before the structure is
  // freed.
  gssp_release_secure_buffer(nullptr, &p->UserProperties);
  std::free(p);
  // Deleting produces no token for the peer; the buffer is emptied so that the caller does not
  // send stale bytes.
  if (output_token != nullptr) {
    output_token->length = 0;
    output_token->value = nullptr;
  }
  *context_handle = nullptr;
  // By now the context is gone and the handle null, so a failure reported here cannot be answered
  // by deleting again.
  if (major != GSS_S_COMPLETE) return qxnego_result(minor_status, major, minor);
  return qxnego_result(minor_status, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
