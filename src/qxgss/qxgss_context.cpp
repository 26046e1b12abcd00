// The public calls that establish, use and end a security context. The
// first initiator step adds the first-token trailer that tells the
// acceptor which mechanism produced the token; the first acceptor step
// reads it and hands the mechanism its own token only.
#include <cstdint>

#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgss.h"
#include "qxgss/qxgss_dispatch.h"

using namespace qxgss_dispatch;

namespace {

// Each public call here tests readiness and its handles, settles on a mechanism index, takes that
// mechanism's slot and calls it with unwrapped handles. The index comes from the caller's OID in
// the initiator, from the token trailer in the acceptor's first step, and from the context's own
// wrapper after that. Calls that may replace or end the context strip its wrapper in place and
// wrap again whatever the mechanism leaves; the others only borrow the real pointer. The constant
// below joins a calling error and a routine error, which sit in separate bit fields of one major
// status.
inline constexpr OM_uint32 kNullContextRead = GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT;

// True means the handle was refused and the minor status is already set, so callers just return
// GSS_S_FAILURE.
bool badContext(OM_uint32* pMinor, qxgss_ctx_id_t ctx) {
  return badHandle(pMinor, ctx, QXGSS_STRUCT_CONTEXT, QXGSS_MINOR_BAD_CONTEXT_HANDLE);
}

}  // namespace

OM_uint32 qxgss_init_sec_context(OM_uint32* pMinor, qxgss_cred_id_t cred, qxgss_ctx_id_t* pCtx, qxgss_name_t target,
                                 qxgss_OID mech, OM_uint32 reqFlags, OM_uint32 timeReq,
                                 qxgss_channel_bindings_t bindings, qxgss_buffer_t pInput, qxgss_OID* pActualMech,
                                 qxgss_buffer_t pOutput, OM_uint32* pRetFlags, OM_uint32* pTimeRec) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, cred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  if (badHandle(pMinor, target, QXGSS_STRUCT_NAME, QXGSS_MINOR_BAD_NAME_HANDLE)) return GSS_S_FAILURE;
  // A negative index must stop here, because the index is used below to address pMechInfo. A
  // mechanism that is known but not usable gets past this test and is caught at the slot lookup,
  // which then yields null.
  const int index = qxgss_INT_OidToMechIndex(mech);
  if (index < 0) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_CONTEXT_INIT);
  auto* pTarget = reinterpret_cast<PreHeader_t*>(target);
  // A target name wrapped for another mechanism is refreshed for the chosen one. This has to
  // happen before real(target) takes the inner name for the slot call.
  if (pTarget != nullptr && pTarget->Mech != index) qxgss_INT_RefreshPreHeader(pTarget, index, QXGSS_STRUCT_NAME);
  qxgss_OID pTableOid = &pMechInfo[index].MechOid;
  // Set before the context checks, so a call that fails below has still reported the mechanism.
  // The pointer leads into pMechInfo itself and is not a copy for the caller to free.
  if (pActualMech != nullptr) *pActualMech = pTableOid;
  if (pCtx == nullptr) return status(pMinor, kNullContextRead, QXGSS_MINOR_CONTEXT_INIT);
  // On the first step *pCtx is null, and that null has to get through this check to reach the
  // first-step path below.
  if (badContext(pMinor, *pCtx)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(index, init_sec_context);
  if (pSlot == nullptr) return emptySlot(pMinor);

  // Must be read before the slot call, since the mechanism fills *pCtx during the first step and
  // the two cases could not be told apart afterwards.
  const bool fFirstStep = (*pCtx == nullptr);
  // unwrapSlot gives up the wrapper, so from here until wrap succeeds the caller's handle holds
  // the mechanism's bare context. No return may be placed between the two.
  OM_uint32 major = pSlot(pMinor, real(cred), unwrapSlot(pCtx), real(target), pTableOid, reqFlags, timeReq, bindings,
                          pInput, pActualMech, pOutput, pRetFlags, pTimeRec);
  // Runs whatever the major status is, because a failed step can still leave a context behind that
  // needs its wrapper.
  if (!wrap(pCtx, index, QXGSS_STRUCT_CONTEXT)) return outOfMemory(pMinor);
  if ((major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) || !fFirstStep) return major;

  OM_uint32 trailerMinor = 0;
  // The trailer is written for the index actually used and then validated with the same routine
  // the acceptor runs first, so a token the peer would reject on that test fails here instead.
  OM_uint32 trailerMajor = gssp_add_trailer(&trailerMinor, pOutput, index);
  if (trailerMajor == GSS_S_COMPLETE) trailerMajor = gssp_validate_trailer(&trailerMinor, pOutput);
  if (trailerMajor != GSS_S_COMPLETE) {
    // A first step whose token cannot carry the trailer leaves no context.
    auto* pDelete = QXGSS_SLOT(index, delete_sec_context);
    if (pDelete != nullptr) {
      // The deletion writes its minor status to a scratch variable; what the caller gets is the
      // trailer's own major and minor.
      OM_uint32 scratch = 0;
      pDelete(&scratch, unwrapSlot(pCtx), nullptr);
      // If the mechanism did not clear the handle, the context is wrapped again so that the caller
      // never holds a bare one.
      if (*pCtx != nullptr && !wrap(pCtx, index, QXGSS_STRUCT_CONTEXT)) return outOfMemory(pMinor);
    }
    return status(pMinor, trailerMajor, trailerMinor);
  }
  return major;
}

OM_uint32 qxgss_accept_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_cred_id_t cred,
                                   qxgss_buffer_t pInput, qxgss_channel_bindings_t bindings, qxgss_name_t* pSource,
                                   qxgss_OID* pMech, qxgss_buffer_t pOutput, OM_uint32* pRetFlags,
                                   OM_uint32* pTimeRec, qxgss_cred_id_t* pDelegated) {
  if (!ready()) return notReady(pMinor);
  if (badHandle(pMinor, cred, QXGSS_STRUCT_CRED, QXGSS_MINOR_BAD_CRED_HANDLE)) return GSS_S_FAILURE;
  if (pCtx == nullptr) return status(pMinor, kNullContextRead, QXGSS_MINOR_CONTEXT_ACCEPT);
  if (badContext(pMinor, *pCtx)) return GSS_S_FAILURE;

  // Stays -1 until the mechanism is known: from the wrapper on a later step, from the trailer on
  // the first.
  int index = -1;
  if (*pCtx != nullptr) {
    index = qxgss_INT_GetMech(*pCtx);
  } else {
    OM_uint32 major = gssp_validate_trailer(pMinor, pInput);
    if (major != GSS_S_COMPLETE) return major;
    qxgss_OID_set qopSet = nullptr;
    int version = 0;
    // Only the mechanism index is used further on. The set of OIDs is released before the result
    // is tested, so the failing return does not leak it. The same pInput goes on to the slot, so
    // the mechanism sees the buffer as the removal left it.
    major = gssp_remove_trailer(pMinor, pInput, &index, &qopSet, &version);
    OM_uint32 scratch = 0;
    gssp_release_oid_set(&scratch, &qopSet);
    if (major != GSS_S_COMPLETE) return major;
  }
  // On a first step the index was read from the peer's token, so it has to pass this test before
  // it may address pMechInfo on the next line.
  if (!qxgss_INT_MechUsable(index)) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_TRAILER_MECH);
  if (pMech != nullptr) *pMech = &pMechInfo[index].MechOid;
  auto* pSlot = QXGSS_SLOT(index, accept_sec_context);
  if (pSlot == nullptr) return emptySlot(pMinor);

  // The mechanism's answer goes into a local first. It picks the wrapper for delegated
  // credentials, and reaches the caller only when the mechanism negotiates.
  qxgss_OID pMechReturned = nullptr;
  OM_uint32 major = pSlot(pMinor, unwrapSlot(pCtx), real(cred), pInput, bindings, pSource, &pMechReturned, pOutput,
                          pRetFlags, pTimeRec, pDelegated);
  if (!wrap(pCtx, index, QXGSS_STRUCT_CONTEXT) || !wrap(pSource, index, QXGSS_STRUCT_NAME))
    return outOfMemory(pMinor);
  if (major == GSS_S_COMPLETE && pDelegated != nullptr && *pDelegated != nullptr) {
    // Delegated credentials belong to the mechanism that was settled on, which under negotiation
    // can differ from index. Their wrapper therefore takes its index from the returned OID, and an
    // OID that leads to no usable mechanism ends the call.
    int delegatedIndex = -1;
    OM_uint32 scratch = 0;
    gssp_oid_to_mechindex(&scratch, pMechReturned, &delegatedIndex);
    if (!qxgss_INT_MechUsable(delegatedIndex)) return status(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_BAD_MECH_INDEX);
    if (!wrap(pDelegated, delegatedIndex, QXGSS_STRUCT_CRED)) return outOfMemory(pMinor);
  }
  if (pMech != nullptr) {
    std::uint32_t fNegotiates = 0;
    OM_uint32 propMinor = 0;
    OM_uint32 propMajor = gssp_inquire_one_mech_property_boolean(&propMinor, &pMechInfo[index].MechOid,
                                                                 QXGSS_PROP_NEGOTIATION_SUPPORTED, &fNegotiates);
    if (propMajor != GSS_S_COMPLETE) return status(pMinor, propMajor, propMinor);
    // A negotiating mechanism reports the mechanism it settled on.
    if (fNegotiates != 0) *pMech = pMechReturned;
  }
  return major;
}

OM_uint32 qxgss_delete_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_buffer_t pOutput) {
  if (!ready()) return notReady(pMinor);
  // Deleting a context that is not there succeeds, so cleanup code may call this twice. The output
  // token is then reported as empty.
  if (pCtx == nullptr || *pCtx == nullptr) {
    if (pOutput != nullptr) pOutput->length = 0;
    return status(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  }
  if (badContext(pMinor, *pCtx)) return GSS_S_FAILURE;
  // Read while the wrapper still exists; unwrapSlot below removes the place the index comes from.
  const int index = qxgss_INT_GetMech(*pCtx);
  auto* pSlot = QXGSS_SLOT(index, delete_sec_context);
  if (pSlot == nullptr) return emptySlot(pMinor);
  OM_uint32 major = pSlot(pMinor, unwrapSlot(pCtx), pOutput);
  // GSS-API keeps calling and routine errors in the upper 16 bits and supplementary information in
  // the lower 16. GSS_S_FAILURE, 13 << 16 = 0xD0000, counts as an error and the context is wrapped
  // again, while GSS_S_CONTINUE_NEEDED, 1, does not and the handle is cleared.
  if (major >= 0x10000u) {
    if (!wrap(pCtx, index, QXGSS_STRUCT_CONTEXT)) return outOfMemory(pMinor);
  } else {
    *pCtx = nullptr;
  }
  return major;
}

OM_uint32 qxgss_export_sec_context(OM_uint32* pMinor, qxgss_ctx_id_t* pCtx, qxgss_buffer_t pToken) {
  if (!ready()) return notReady(pMinor);
  if (pCtx == nullptr || *pCtx == nullptr) {
    if (pToken != nullptr) pToken->length = 0;
    return status(pMinor, GSS_S_NO_CONTEXT, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  if (badContext(pMinor, *pCtx)) return GSS_S_FAILURE;
  const int index = qxgss_INT_GetMech(*pCtx);
  auto* pSlot = QXGSS_SLOT(index, export_sec_context);
  if (pSlot == nullptr) return emptySlot(pMinor);
  OM_uint32 major = pSlot(pMinor, unwrapSlot(pCtx), pToken);
  // The slot gets the handle's address and may use the context up; whatever it leaves there is
  // wrapped again, after a failure too.
  if (!wrap(pCtx, index, QXGSS_STRUCT_CONTEXT)) return outOfMemory(pMinor);
  return major;
}

OM_uint32 qxgss_process_context_token(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pToken) {
  if (!ready()) return notReady(pMinor);
  if (badContext(pMinor, ctx)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(ctx), process_context_token);
  if (pSlot == nullptr) return emptySlot(pMinor);
  // The context goes by value, so its wrapper stays in place and nothing needs wrapping
  // afterwards.
  return pSlot(pMinor, real(ctx), pToken);
}

OM_uint32 qxgss_inquire_context(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_name_t* pSource, qxgss_name_t* pTarget,
                                OM_uint32* pLifetime, qxgss_OID* pMech, OM_uint32* pFlags, int* pLocal, int* pOpen) {
  // Tested before readiness, so a null context gets this answer even when the library is not
  // configured; the per-message calls test in the opposite order.
  if (ctx == nullptr) return status(pMinor, kNullContextRead, QXGSS_MINOR_INVALID_ARGUMENT);
  if (!ready()) return notReady(pMinor);
  if (badContext(pMinor, ctx)) return GSS_S_FAILURE;
  const int index = qxgss_INT_GetMech(ctx);
  auto* pSlot = QXGSS_SLOT(index, inquire_context);
  if (pSlot == nullptr) return emptySlot(pMinor);
  OM_uint32 major = pSlot(pMinor, real(ctx), pSource, pTarget, pLifetime, pMech, pFlags, pLocal, pOpen);
  // The names come back bare from the mechanism and get its index, so that later calls can find
  // their way back to it.
  if (!wrap(pSource, index, QXGSS_STRUCT_NAME) || !wrap(pTarget, index, QXGSS_STRUCT_NAME))
    return outOfMemory(pMinor);
  return major;
}

OM_uint32 qxgss_context_time(OM_uint32* pMinor, qxgss_ctx_id_t ctx, OM_uint32* pTimeRec) {
  if (ctx == nullptr) return status(pMinor, kNullContextRead, QXGSS_MINOR_INVALID_ARGUMENT);
  if (!ready()) return notReady(pMinor);
  if (badContext(pMinor, ctx)) return GSS_S_FAILURE;
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(ctx), context_time);
  if (pSlot == nullptr) return emptySlot(pMinor);
  return pSlot(pMinor, real(ctx), pTimeRec);
}

// The per-message calls share their checks: readiness, a context that is
// there, a good wrapper; then the context's own mechanism.
#define QXGSS_PER_MESSAGE(op, ...)                                                     \
  if (!ready()) return notReady(pMinor);                                                \
  if (ctx == nullptr) return status(pMinor, kNullContextRead, QXGSS_MINOR_INVALID_ARGUMENT); \
  if (badContext(pMinor, ctx)) return GSS_S_FAILURE;                                    \
  auto* pSlot = QXGSS_SLOT(qxgss_INT_GetMech(ctx), op);                                 \
  if (pSlot == nullptr) return emptySlot(pMinor);                                       \
  return pSlot(pMinor, real(ctx), __VA_ARGS__)

OM_uint32 qxgss_wrap_size_limit(OM_uint32* pMinor, qxgss_ctx_id_t ctx, int conf, qxgss_qop_t qop, OM_uint32 reqOut,
                                OM_uint32* pMaxIn) {
  // The macro uses pMinor and ctx by name and ends in a return, so each function built on it must
  // keep those parameter names and put nothing after it.
  QXGSS_PER_MESSAGE(wrap_size_limit, conf, qop, reqOut, pMaxIn);
}

OM_uint32 qxgss_wrap(OM_uint32* pMinor, qxgss_ctx_id_t ctx, int conf, qxgss_qop_t qop, qxgss_buffer_t pIn,
                     int* pConfState, qxgss_buffer_t pOut) {
  // Here wrap is only pasted into the field name ftn_gssp_wrap; it has nothing to do with the
  // template that wraps handles.
  QXGSS_PER_MESSAGE(wrap, conf, qop, pIn, pConfState, pOut);
}

OM_uint32 qxgss_unwrap(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pIn, qxgss_buffer_t pOut,
                       int* pConfState, qxgss_qop_t* pQop) {
  // Both buffers come before the confidentiality state, whereas wrap puts that state between them.
  QXGSS_PER_MESSAGE(unwrap, pIn, pOut, pConfState, pQop);
}

OM_uint32 qxgss_get_mic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_qop_t qop, qxgss_buffer_t pMessage,
                        qxgss_buffer_t pToken) {
  QXGSS_PER_MESSAGE(get_mic, qop, pMessage, pToken);
}

OM_uint32 qxgss_verify_mic(OM_uint32* pMinor, qxgss_ctx_id_t ctx, qxgss_buffer_t pMessage, qxgss_buffer_t pToken,
                           qxgss_qop_t* pQop) {
  QXGSS_PER_MESSAGE(verify_mic, pMessage, pToken, pQop);
}

#undef QXGSS_PER_MESSAGE
