// QXNEGO's context tokens: building NegTokenInit / NegTokenResp from the
// context and taking a received one apart into it. All lengths are checked
// by the DER reader beneath the handle codec; this file adds the checks
// the codec leaves to its callers (octets after the token's element, the
// class of the outer element) and reads every INT32 item as the low 32
// bits of an INTEGER of at most 8 significant octets.
#include "gssp2qxnego/qxnego_tokens.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gssp2qxnego/qxnego_log.h"
#include "qxgss/gsspder.h"
#include "qxgss/gssp_helpers.h"

namespace {

// Codec calls return a minor code directly, not a major and minor pair; the functions below
// compare it with this value and wrap it with failure().
constexpr OM_uint32 kCodecOk = QXGSS_MINOR_SUCCESS;
// The one codec status that is not an error for optional items. For a mandatory item it is handed
// up like any other failure.
constexpr OM_uint32 kMissing = QXGSS_MINOR_ASN_TAG_NOT_FOUND;

// NegTokenInit and NegTokenResp, and the tags inside them.
constexpr std::uint32_t kTagNegTokenInit = 0;
// The two kinds of token differ in this outer tag, which topSequence compares with the kind the
// caller expects.
constexpr std::uint32_t kTagNegTokenResp = 1;
// Tag numbers restart in each sequence and mean something only together with it: 2 is the
// authentication id in an Init, the selected OID in a Resp and the reason inside a NegMech.
constexpr std::uint32_t kTagMechList = 0;
constexpr std::uint32_t kTagNegState = 1;
constexpr std::uint32_t kTagInitAuthId = 2;
// Written in place of the authentication id, never next to it; see the branch in
// QXNEGO_INT_EncodeNegTokenInit.
constexpr std::uint32_t kTagInitIsSso = 3;
constexpr std::uint32_t kTagInitUser = 4;
constexpr std::uint32_t kTagInitProfile = 5;
constexpr std::uint32_t kTagRespSelected = 2;
constexpr std::uint32_t kTagRespPolicy = 3;
// All candidates in a list carry this same tag, so they are told apart only by their order.
constexpr std::uint32_t kTagNegMech = 0;
constexpr std::uint32_t kTagMechOid = 0;
constexpr std::uint32_t kTagMechState = 1;
constexpr std::uint32_t kTagMechReason = 2;
// This tag and the next two travel as a group: the encoder writes all three or none, and the
// decoder asks for all three when the reason is a GSSAPI error.
constexpr std::uint32_t kTagMajor = 3;
constexpr std::uint32_t kTagMinor = 4;
constexpr std::uint32_t kTagMinorText = 5;
constexpr std::uint32_t kTagMechToken = 6;
constexpr std::uint32_t kTagSsoAuthId = 7;

using gssp_help::result;
// Also sets the minor code, so a value left by an earlier step does not survive a successful call.
OM_uint32 success(OM_uint32* pMinor) { return result(pMinor, GSS_S_COMPLETE, QXNEGO_S_SUCCESS); }
OM_uint32 failure(OM_uint32* pMinor, OM_uint32 minor) { return result(pMinor, GSS_S_FAILURE, minor); }

// A buffer counts as present only with both a length and a pointer; either one missing makes it
// absent for the encoders and the move steps below.
bool hasBytes(const qxgss_buffer_desc& b) { return b.length != 0 && b.value != nullptr; }
bool hasBytes(const qxgss_OID_desc* p) { return p && p->length != 0 && p->elements != nullptr; }

// Only for OIDs whose octets this code owns, such as those the decoder filled in. An OID reached
// through pMechOid may be shared and must not come here. The reset makes a repeated call harmless.
void releaseOid(qxgss_OID_desc& oid) {
  std::free(oid.elements);
  oid = {0, nullptr};
}

// Releases what a decoded candidate view owns (its OID octets, status text,
// token and single-sign-on id).
void releaseView(NegMechEntry_desc& view) {
  // Neither pMechOid nor OutputToken is released. Whoever moves a member out of the view must
  // clear it there first, or the octets would be freed while the new owner still uses them.
  releaseOid(view.MechOidFromPeer);
  gssp_release_buffer(nullptr, &view.GssMinorStatusText);
  gssp_release_buffer(nullptr, &view.InputToken);
  gssp_release_buffer(nullptr, &view.SsoAuthenticationIdBuf);
}

OM_uint32 putInt32(gsspasn_encoding_t h, std::uint32_t tag, std::int32_t value) {
  return gsspasn_put_encode_item(h, tag, GSSPASN_QXGSS_TYPE_INT32, &value);
}

// An INT32 item: INTEGER contents of at most 8 significant octets, of which
// the low 32 bits are kept (a peer may write a status word unsigned).
OM_uint32 getInt32(gsspasn_decoding_t h, std::uint32_t tag, std::uint32_t* pValue) {
  std::int64_t v = 0;
  OM_uint32 status = gsspasn_get_decode_item(h, tag, GSSPASN_QXGSS_TYPE_INT64, &v);
  // Written only on success, so callers preset the value they want for an absent item. Both -1 and
  // 4294967295 arrive as 0xffffffff, which lets status words with the top bit set pass unharmed.
  if (status == kCodecOk) *pValue = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  return status;
}

// An optional BUFFER item replaces *pTarget only when present.
OM_uint32 getOptionalBuffer(gsspasn_decoding_t h, std::uint32_t tag, qxgss_buffer_desc* pTarget) {
  // Decoded into a local first: if decoding fails, the target still holds its old contents.
  qxgss_buffer_desc got{0, nullptr};
  OM_uint32 status = gsspasn_get_decode_item(h, tag, GSSPASN_QXGSS_TYPE_BUFFER, &got);
  if (status == kMissing) return kCodecOk;
  if (status != kCodecOk) return status;
  // The old contents go only once the new ones are in hand; the target then owns the decoded
  // octets.
  gssp_release_buffer(nullptr, pTarget);
  *pTarget = got;
  return kCodecOk;
}

// The outer element of a token must be one constructed PRIVATE element
// that covers the whole token.
OM_uint32 checkOuterElement(const qxgss_buffer_desc& token) {
  // Judges only how far the element reaches; its class and tag are the business of topSequence.
  // The caller must already have made sure that the token has octets.
  const auto* p = static_cast<const std::uint8_t*>(token.value);
  gssp_der_header h{};
  if (token.length < 2 || gssp_der_read_header(p, token.length, h) != gssp_der_header_read::ok)
    return QXGSS_MINOR_INVALID_ARGUMENT;
  // Written as a subtraction so that a huge content length cannot wrap around; it also keeps the
  // sum in the next test within the token. For a token of 10 octets with a header of 2, content of
  // 8 passes, 9 is truncated and 6 leaves two octets over.
  if (h.nContent > token.length - h.nHeader) return QXGSS_MINOR_INVALID_ARGUMENT;   // truncated
  if (h.nHeader + h.nContent != token.length) return QXGSS_MINOR_INVALID_ARGUMENT;  // octets after it
  return kCodecOk;
}

// The top element of a decode handle as a constructed [PRIVATE tag].
// The class is checked first: an element of another class is no QXNEGO
// token, whatever its tag number.
OM_uint32 topSequence(gsspasn_decoding_t h, std::uint32_t tag, gsspasn_decoding_t* pTop, std::uint32_t* pnItems) {
  gssp_encoding_class_t cls = GSSP_ENC_UNIVERSAL;
  OM_uint32 status = gsspasn_get_decode_class(h, &cls);
  if (status != kCodecOk) return status;
  if (cls != GSSP_ENC_PRIVATE) return QXGSS_MINOR_ASN_BAD_CLASS;
  return gsspasn_get_top_decode_sequence(h, tag, pTop, pnItems);
}

// Decodes every NegMech of the token's NegMechList, applying each in turn.
OM_uint32 decodeMechList(OM_uint32* pMinor, gsspasn_decoding_t hTop, NegContext_desc* pNegContext) {
  // This handle is derived from hTop and is not closed here; QXNEGO_INT_ProcessInputToken closes
  // the handle it opened once decoding is over.
  gsspasn_decoding_t hList = nullptr;
  std::uint32_t nMechs = 0;
  OM_uint32 status = gsspasn_get_decode_sequence(hTop, kTagMechList, &hList, &nMechs);
  if (status != kCodecOk) return failure(pMinor, status);
  if (nMechs == 0) return failure(pMinor, QXNEGO_E_1032_EMPTY_MECH_LIST);
  // Each candidate takes effect as soon as it is decoded. If the third one fails, the changes made
  // by the first two stay in the context.
  for (std::uint32_t i = 0; i < nMechs; ++i) {
    OM_uint32 major = QXNEGO_INT_DecodeNegMech(pMinor, hList, pNegContext);
    if (major != GSS_S_COMPLETE) return major;
  }
  return success(pMinor);
}

// Grows the list by one entry. A peer may name thousands of unknown
// mechanisms in one token, so room is taken in doubling steps: the
// allocator's own block size tells whether the next entry still fits
// (every list is a malloc'ed block, whoever made it). Entries of peer-only
// candidates designate their own OID copy, which moves with them; they are
// found by address before the move.
bool growMechList(NegMechList_desc& list) {
  // Adds one zeroed entry at the end and counts it. The block may move, so pointers or references
  // to entries taken before the call must not be used after it.
  const std::size_t n = list.Count;
  // Count has 32 bits; without this test the new count would wrap to 0.
  if (n >= std::numeric_limits<std::uint32_t>::max()) return false;
  if (!list.pNegMech || malloc_usable_size(list.pNegMech) < (n + 1) * sizeof(NegMechEntry_desc)) {
    // Small lists grow by one, larger ones double: 5 entries get room for 6, 8 get room for 16 and
    // 100 for 200. Count gives the entries in use, not the room.
    const std::size_t nRoom = n < 8 ? n + 1 : 2 * n;
    // Kept as a number, because the old pointer may no longer be used once realloc has moved the
    // block.
    const auto oldBase = reinterpret_cast<std::uintptr_t>(list.pNegMech);
    void* pGrown = std::realloc(list.pNegMech, nRoom * sizeof(NegMechEntry_desc));
    // A failed realloc leaves the old block alone, so the list is still complete and usable.
    if (!pGrown) return false;
    list.pNegMech = static_cast<NegMechEntry_desc*>(pGrown);
    for (std::size_t i = 0; i < n; ++i) {
      NegMechEntry_desc& e = list.pNegMech[i];
      const std::uintptr_t ownOid =
          oldBase + i * sizeof(NegMechEntry_desc) + offsetof(NegMechEntry_desc, MechOidFromPeer);
      // Only a pointer that led to this very entry's MechOidFromPeer is redirected; one that leads
      // to an OID outside the list is still right after the move.
      if (reinterpret_cast<std::uintptr_t>(e.pMechOid) == ownOid) e.pMechOid = &e.MechOidFromPeer;
    }
  }
  // Room gained from realloc has undefined contents. The entry must be zeroed before use, or its
  // buffers would hold stray pointers that a later release would try to free.
  list.pNegMech[n] = NegMechEntry_desc{};
  list.Count = static_cast<std::uint32_t>(n + 1);
  return true;
}

}  // namespace

// Runs one encoder on a fresh handle and turns the result into a token. A successful call can
// still yield an empty token, so callers must look at the length as well as the major code.
OM_uint32 QXNEGO_INT_ConstructOutputToken(OM_uint32* pMinorStatus, NegMechTokenType_et TokenType,
                                          NegContext_desc* pNegContext, qxgss_buffer_t pOutputToken) {
  if (!pOutputToken)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1018_NO_OUTPUT);
  *pOutputToken = {0, nullptr};
  if (!pNegContext)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  // After the peer's Completed or Reject there is nothing left to say.
  if (pNegContext->NegStateFromPeer != NEG_STATE_INCOMPLETE) return success(pMinorStatus);

  gsspasn_encoding_t h = nullptr;
  OM_uint32 status = gsspasn_open_encode_handle(&h);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  // Must match the tagging that QXNEGO_INT_ProcessInputToken sets for decoding, or the peer could
  // not read the elements.
  status = gsspasn_set_encode_tagging(h, GSSP_TAGGING_IMPLICIT);
  if (status != kCodecOk) {
    gsspasn_close_encode_handle(&h, nullptr);
    return failure(pMinorStatus, status);
  }
  OM_uint32 minor = 0;
  // Preset to failure, so an unknown token type needs to supply only its minor code.
  OM_uint32 major = GSS_S_FAILURE;
  if (TokenType == NEG_MECH_TOKENTYPE_RESP)
    major = QXNEGO_INT_EncodeNegTokenResp(&minor, pNegContext, h);
  else if (TokenType == NEG_MECH_TOKENTYPE_INIT)
    major = QXNEGO_INT_EncodeNegTokenInit(&minor, pNegContext, h);
  else
    minor = QXNEGO_E_1035_TOKEN_TYPE;
  if (major != GSS_S_COMPLETE) {
    // Closing without an output buffer discards the encoding. The encoders depend on this: on an
    // error they return with their sequences still open.
    gsspasn_close_encode_handle(&h, nullptr);
    // The encoder's major code is replaced by plain GSS_S_FAILURE; only its minor code reaches the
    // caller.
    return failure(pMinorStatus, minor);
  }
  status = gsspasn_close_encode_handle(&h, pOutputToken);
  if (status != kCodecOk) {
    // The failed close may have left the handle open, so it is closed again without output.
    if (h) gsspasn_close_encode_handle(&h, nullptr);
    gssp_release_buffer(nullptr, pOutputToken);
    return failure(pMinorStatus, status);
  }
  return success(pMinorStatus);
}

// Checks everything about the context before the first element is written, then writes the
// candidates, the state, one form of identity and the optional names, in that order.
OM_uint32 QXNEGO_INT_EncodeNegTokenInit(OM_uint32* pMinorStatus, NegContext_desc* pNegContext,
                                        gsspasn_encoding_t pEncodeHandle) {
  if (!pNegContext || !pEncodeHandle)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  NegContext_desc& c = *pNegContext;
  // An Init opens the exchange: only the initiator sends it, and only while no token has been
  // counted yet.
  if (!c.IsInitiator || c.TokenNum != 0) return failure(pMinorStatus, QXNEGO_E_1036_NOT_FIRST_INIT);
  if (c.NegState != NEG_STATE_INCOMPLETE && c.NegState != NEG_STATE_REQUEST_MIC)
    return failure(pMinorStatus, QXNEGO_E_1039_NEG_STATE);
  if (c.NegMechList.Count == 0 || !c.NegMechList.pNegMech) return failure(pMinorStatus, QXNEGO_E_1032_EMPTY_MECH_LIST);
  bool fAuthId = hasBytes(c.AuthenticationIdBuf);
  // Single sign-on and an explicit authentication id exclude each other, and without single
  // sign-on the id is required. These two tests make sure that the branch below has something
  // valid to write.
  if (c.IsSso == 1 && fAuthId) return failure(pMinorStatus, QXNEGO_E_1011_SSO_WITH_AUTHID);
  if (c.IsSso == 0 && !fAuthId) return failure(pMinorStatus, QXNEGO_E_1052_NO_AUTHID);

  OM_uint32 status = gsspasn_start_encode_sequence(pEncodeHandle, kTagNegTokenInit);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  OM_uint32 major = QXNEGO_INT_EncodeNegMechList(pMinorStatus, pNegContext, pEncodeHandle);
  if (major != GSS_S_COMPLETE) return major;
  status = putInt32(pEncodeHandle, kTagNegState, c.NegState);
  // From here on each step runs only while the status is good, so the first error is kept and the
  // rest is skipped.
  if (status == kCodecOk) {
    if (c.IsSso == 0)
      status =
          gsspasn_put_encode_item(pEncodeHandle, kTagInitAuthId, GSSPASN_QXGSS_TYPE_BUFFER, &c.AuthenticationIdBuf);
    else
      status = putInt32(pEncodeHandle, kTagInitIsSso, static_cast<std::int32_t>(c.IsSso));
  }
  if (status == kCodecOk && hasBytes(c.UserNameBuf))
    status = gsspasn_put_encode_item(pEncodeHandle, kTagInitUser, GSSPASN_QXGSS_TYPE_BUFFER, &c.UserNameBuf);
  if (status == kCodecOk && hasBytes(c.ProfileNameBuf))
    status = gsspasn_put_encode_item(pEncodeHandle, kTagInitProfile, GSSPASN_QXGSS_TYPE_BUFFER, &c.ProfileNameBuf);
  if (status == kCodecOk) status = gsspasn_stop_encode_sequence(pEncodeHandle, kTagNegTokenInit);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  return success(pMinorStatus);
}

// Unlike an Init, a Resp may come from either side and at any point, so neither the role nor the
// token number is checked.
OM_uint32 QXNEGO_INT_EncodeNegTokenResp(OM_uint32* pMinorStatus, NegContext_desc* pNegContext,
                                        gsspasn_encoding_t pEncodeHandle) {
  if (!pNegContext || !pEncodeHandle)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  NegContext_desc& c = *pNegContext;
  // The test relies on the valid states being consecutive values from Completed to Request-MIC.
  if (c.NegState < NEG_STATE_COMPLETED || c.NegState > NEG_STATE_REQUEST_MIC)
    return failure(pMinorStatus, QXNEGO_E_1039_NEG_STATE);
  if (c.NegMechList.Count == 0 || !c.NegMechList.pNegMech) return failure(pMinorStatus, QXNEGO_E_1032_EMPTY_MECH_LIST);
  const qxgss_OID_desc* pSelected = nullptr;
  if (c.NegState == NEG_STATE_COMPLETED) {
    std::int32_t i = c.SelectedMechListIndex;
    // The sign is tested before the cast, so a negative index is never used. A Completed state
    // without a usable selection ends here, before anything is written, because the receiver
    // insists on the selected OID.
    if (i >= 0 && static_cast<std::uint32_t>(i) < c.NegMechList.Count) pSelected = c.NegMechList.pNegMech[i].pMechOid;
    if (!pSelected) return failure(pMinorStatus, QXNEGO_E_1014_NULL_ARGUMENT);
  }

  OM_uint32 status = gsspasn_start_encode_sequence(pEncodeHandle, kTagNegTokenResp);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  OM_uint32 major = QXNEGO_INT_EncodeNegMechList(pMinorStatus, pNegContext, pEncodeHandle);
  if (major != GSS_S_COMPLETE) return major;
  status = putInt32(pEncodeHandle, kTagNegState, c.NegState);
  if (status == kCodecOk && pSelected)
    status = gsspasn_put_encode_item(pEncodeHandle, kTagRespSelected, GSSPASN_QXGSS_TYPE_OID, pSelected);
  // Left out when zero; the receiving side takes a missing item as no change to its own flag.
  if (status == kCodecOk && c.IsPolicyApplied != 0)
    status = putInt32(pEncodeHandle, kTagRespPolicy, static_cast<std::int32_t>(c.IsPolicyApplied));
  if (status == kCodecOk) status = gsspasn_stop_encode_sequence(pEncodeHandle, kTagNegTokenResp);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  return success(pMinorStatus);
}

// Shared by both token kinds. It changes the context: the change marks of the entries it writes
// are cleared, so a second call can produce a shorter list.
OM_uint32 QXNEGO_INT_EncodeNegMechList(OM_uint32* pMinorStatus, NegContext_desc* pNegContext,
                                       gsspasn_encoding_t pEncodeHandle) {
  if (!pNegContext || !pEncodeHandle)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  NegMechList_desc& list = pNegContext->NegMechList;
  if (list.Count == 0 || !list.pNegMech) return failure(pMinorStatus, QXNEGO_E_1032_EMPTY_MECH_LIST);
  OM_uint32 status = gsspasn_start_encode_sequence(pEncodeHandle, kTagMechList);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  std::uint32_t nWritten = 0;
  for (std::uint32_t i = 0; i < list.Count; ++i) {
    NegMechEntry_desc& e = list.pNegMech[i];
    // An available candidate goes into every token, any other only when it has changed. Of
    // available-unchanged, rejected-unchanged and rejected-changed, the first and third are
    // written.
    if (!e.IsMechStateChanged && e.MechState != NEG_MECH_STATE_AVAILABLE) continue;
    OM_uint32 major = QXNEGO_INT_EncodeNegMech(pMinorStatus, &e, pEncodeHandle);
    if (major != GSS_S_COMPLETE) return major;
    // Cleared only after encoding, because QXNEGO_INT_EncodeNegMech reads the mark to decide
    // whether the reason is sent.
    e.IsMechStateChanged = 0;
    ++nWritten;
  }
  // Reached when no candidate is available and none has news. An empty list is never sent, since
  // decodeMechList refuses one.
  if (nWritten == 0) return failure(pMinorStatus, QXNEGO_E_1050_NOTHING_TO_SEND);
  status = gsspasn_stop_encode_sequence(pEncodeHandle, kTagMechList);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  return success(pMinorStatus);
}

OM_uint32 QXNEGO_INT_EncodeNegMech(OM_uint32* pMinorStatus, const NegMechEntry_desc* pNegMech,
                                   gsspasn_encoding_t pEncodeHandle) {
  if (!pNegMech || !pEncodeHandle)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  const NegMechEntry_desc& e = *pNegMech;
  // The OID is how the receiver finds its own entry, so a candidate without one cannot be sent.
  if (!hasBytes(e.pMechOid)) return failure(pMinorStatus, QXNEGO_E_1014_NULL_ARGUMENT);
  OM_uint32 status = gsspasn_start_encode_sequence(pEncodeHandle, kTagNegMech);
  if (status == kCodecOk)
    status = gsspasn_put_encode_item(pEncodeHandle, kTagMechOid, GSSPASN_QXGSS_TYPE_OID, e.pMechOid);
  if (status == kCodecOk) status = putInt32(pEncodeHandle, kTagMechState, e.MechState);
  // An unchanged entry goes without its reason: the receiver keeps its own.
  if (status == kCodecOk && e.IsMechStateChanged) status = putInt32(pEncodeHandle, kTagMechReason, e.MechReason);
  // GSS-API keeps calling and routine errors in bits 16 and up, with supplementary information
  // below. So 0xd0000 is sent with its details, while a plain GSS_S_CONTINUE_NEEDED, which is 1,
  // is not.
  if (status == kCodecOk && e.GssMajorStatus >= 0x10000u) {
    // Values with the top bit set go out as negative integers; getInt32 restores the same 32 bits
    // at the other end.
    status = putInt32(pEncodeHandle, kTagMajor, static_cast<std::int32_t>(e.GssMajorStatus));
    if (status == kCodecOk) status = putInt32(pEncodeHandle, kTagMinor, static_cast<std::int32_t>(e.GssMinorStatus));
    // The text is written even when empty, because the decoder treats it as a required part of the
    // group.
    if (status == kCodecOk)
      status = gsspasn_put_encode_item(pEncodeHandle, kTagMinorText, GSSPASN_QXGSS_TYPE_BUFFER, &e.GssMinorStatusText);
  }
  // What is the output token here arrives as the peer's InputToken for the same mechanism.
  if (status == kCodecOk && hasBytes(e.OutputToken))
    status = gsspasn_put_encode_item(pEncodeHandle, kTagMechToken, GSSPASN_QXGSS_TYPE_BUFFER, &e.OutputToken);
  if (status == kCodecOk && hasBytes(e.SsoAuthenticationIdBuf))
    status =
        gsspasn_put_encode_item(pEncodeHandle, kTagSsoAuthId, GSSPASN_QXGSS_TYPE_BUFFER, &e.SsoAuthenticationIdBuf);
  if (status == kCodecOk) status = gsspasn_stop_encode_sequence(pEncodeHandle, kTagNegMech);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  return success(pMinorStatus);
}

// Works in two stages: the outer element is judged first without touching the context, then the
// decoder for the token kind applies the contents to it.
OM_uint32 QXNEGO_INT_ProcessInputToken(OM_uint32* pMinorStatus, NegMechTokenType_et TokenType,
                                       const qxgss_buffer_desc* pInputToken, NegContext_desc* pNegContext) {
  if (TokenType != NEG_MECH_TOKENTYPE_INIT && TokenType != NEG_MECH_TOKENTYPE_RESP)
    return failure(pMinorStatus, QXNEGO_E_1035_TOKEN_TYPE);
  if (!pInputToken || !hasBytes(*pInputToken))
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  if (!pNegContext)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  gsspasn_decoding_t h = nullptr;
  OM_uint32 status = gsspasn_open_decode_handle(&h, pInputToken);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  status = gsspasn_set_decode_tagging(h, GSSP_TAGGING_IMPLICIT);
  // The outer element's form, class and tag are judged before what follows
  // it: a token of another kind is named as such, not as overlong.
  if (status == kCodecOk) {
    // This handle only serves the check; the decoder called below opens the top sequence again for
    // itself.
    gsspasn_decoding_t hTop = nullptr;
    std::uint32_t nItems = 0;
    status = topSequence(h, TokenType == NEG_MECH_TOKENTYPE_INIT ? kTagNegTokenInit : kTagNegTokenResp, &hTop, &nItems);
  }
  if (status == kCodecOk) status = checkOuterElement(*pInputToken);
  if (status != kCodecOk) {
    gsspasn_close_decode_handle(&h);
    return failure(pMinorStatus, status);
  }
  OM_uint32 major = TokenType == NEG_MECH_TOKENTYPE_INIT ? QXNEGO_INT_DecodeNegTokenInit(pMinorStatus, h, pNegContext)
                                                         : QXNEGO_INT_DecodeNegTokenResp(pMinorStatus, h, pNegContext);
  // Closed whatever the decoder returned, and only after it is done, since its inner handles
  // derive from this one.
  gsspasn_close_decode_handle(&h);
  return major;
}

// Takes the initiator's first token apart on the accepting side. The candidates are applied before
// the state is read, so an error in a later item does not undo them.
OM_uint32 QXNEGO_INT_DecodeNegTokenInit(OM_uint32* pMinorStatus, gsspasn_decoding_t pDecodeHandle,
                                        NegContext_desc* pNegContext) {
  if (!pDecodeHandle || !pNegContext)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  NegContext_desc& c = *pNegContext;
  gsspasn_decoding_t hTop = nullptr;
  std::uint32_t nItems = 0;
  OM_uint32 status = topSequence(pDecodeHandle, kTagNegTokenInit, &hTop, &nItems);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  // Tested before the list is sought, so an empty token gets its own minor code instead of a
  // missing-tag error.
  if (nItems == 0) return failure(pMinorStatus, QXNEGO_E_1053_INIT_EMPTY);
  OM_uint32 major = decodeMechList(pMinorStatus, hTop, pNegContext);
  if (major != GSS_S_COMPLETE) return major;

  std::uint32_t state = 0;
  // The state is mandatory: a missing item is reported here as an error, unlike the optional ones
  // that follow.
  status = getInt32(hTop, kTagNegState, &state);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  c.NegStateFromPeer = static_cast<NegState_et>(state);
  if (c.NegStateFromPeer == NEG_STATE_COMPLETED)
    QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_DecodeNegTokenInit: Peer has changed Negotiation State", nullptr,
                           pNegContext);
  else if (c.NegStateFromPeer == NEG_STATE_REQUEST_MIC)
    return failure(pMinorStatus, QXNEGO_E_1040_REQUEST_MIC);
  else if (c.NegStateFromPeer != NEG_STATE_INCOMPLETE)
    return failure(pMinorStatus, QXNEGO_E_1039_NEG_STATE);

  // If the token has no such item, the context keeps the id it already had; the same holds for the
  // user and profile names.
  status = getOptionalBuffer(hTop, kTagInitAuthId, &c.AuthenticationIdBuf);
  if (status == kCodecOk) {
    // Read into a local, so an absent item leaves the context's flag as it is.
    std::uint32_t isSso = 0;
    status = getInt32(hTop, kTagInitIsSso, &isSso);
    if (status == kCodecOk)
      c.IsSso = isSso;
    else if (status == kMissing)
      status = kCodecOk;
  }
  if (status == kCodecOk) status = getOptionalBuffer(hTop, kTagInitUser, &c.UserNameBuf);
  if (status == kCodecOk) status = getOptionalBuffer(hTop, kTagInitProfile, &c.ProfileNameBuf);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  return success(pMinorStatus);
}

// Applies a response token: first the candidates, then the state and, for a completed negotiation,
// the selection. The candidates must come first, as the selected OID is looked up in the list they
// have just updated.
OM_uint32 QXNEGO_INT_DecodeNegTokenResp(OM_uint32* pMinorStatus, gsspasn_decoding_t pDecodeHandle,
                                        NegContext_desc* pNegContext) {
  if (!pDecodeHandle || !pNegContext)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  NegContext_desc& c = *pNegContext;
  gsspasn_decoding_t hTop = nullptr;
  std::uint32_t nItems = 0;
  OM_uint32 status = topSequence(pDecodeHandle, kTagNegTokenResp, &hTop, &nItems);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  if (nItems == 0) return failure(pMinorStatus, QXNEGO_E_1054_RESP_EMPTY);
  OM_uint32 major = decodeMechList(pMinorStatus, hTop, pNegContext);
  if (major != GSS_S_COMPLETE) return major;

  std::uint32_t state = 0;
  status = getInt32(hTop, kTagNegState, &state);
  if (status != kCodecOk) return failure(pMinorStatus, status);
  c.NegStateFromPeer = static_cast<NegState_et>(state);
  // Relies on the same run of consecutive states as the encoder. It stands ahead of the log entry,
  // so a value outside the range is never logged as a state change.
  if (c.NegStateFromPeer < NEG_STATE_COMPLETED || c.NegStateFromPeer > NEG_STATE_REQUEST_MIC)
    return failure(pMinorStatus, QXNEGO_E_1039_NEG_STATE);
  if (c.NegStateFromPeer == NEG_STATE_REQUEST_MIC) return failure(pMinorStatus, QXNEGO_E_1040_REQUEST_MIC);

  if (c.NegStateFromPeer != NEG_STATE_INCOMPLETE)
    QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_DecodeNegTokenResp: Peer has changed Negotiation State", nullptr,
                           pNegContext);
  if (c.NegStateFromPeer == NEG_STATE_COMPLETED) {
    qxgss_OID_desc selected{0, nullptr};
    // Required once the peer says Completed; a missing item fails here with the codec's own
    // status.
    status = gsspasn_get_decode_item(hTop, kTagRespSelected, GSSPASN_QXGSS_TYPE_OID, &selected);
    if (status != kCodecOk) return failure(pMinorStatus, status);
    if (!hasBytes(&selected)) {
      releaseOid(selected);
      return failure(pMinorStatus, QXNEGO_E_1042_EMPTY_SELECTED_OID);
    }
    bool fFound = false;
    // The first entry with an equal OID wins. The loop also stops at once if the list has no
    // array.
    for (std::uint32_t i = 0; i < c.NegMechList.Count && c.NegMechList.pNegMech; ++i) {
      const NegMechEntry_desc& e = c.NegMechList.pNegMech[i];
      if (!e.pMechOid || !gssp_oid_equal(e.pMechOid, &selected)) continue;
      // Two different indexes are kept: the position in this context's candidate list and the
      // position in the library's mechanism table.
      c.SelectedMechListIndex = static_cast<std::int32_t>(i);
      c.SelectedMechInfoIndex = e.MechIndex;
      fFound = true;
      break;
    }
    // The decoded OID is a private copy that only the search needed, so it is released before
    // either outcome is handled.
    releaseOid(selected);
    if (!fFound) return failure(pMinorStatus, QXNEGO_E_1043_SELECTED_NOT_LOCAL);
  }

  // Once the flag is set it stays: later responses are not asked for the item again, so they
  // cannot clear it and the log entry is not repeated.
  if (c.IsPolicyApplied == 0) {
    std::uint32_t applied = 0;
    status = getInt32(hTop, kTagRespPolicy, &applied);
    if (status == kCodecOk) {
      c.IsPolicyApplied = applied;
      if (applied != 0)
        QXNEGO_INT_NegLogEntry(nullptr,
                               "QXNEGO_INT_DecodeNegTokenResp: Mechanism Policy has been applied at the Server",
                               nullptr, pNegContext);
    } else if (status != kMissing) {
      return failure(pMinorStatus, status);
    }
  }
  return success(pMinorStatus);
}

// Decodes one candidate into a temporary view and passes it to QXNEGO_INT_ProcessNegMech, which
// compares it with the context's list.
OM_uint32 QXNEGO_INT_DecodeNegMech(OM_uint32* pMinorStatus, gsspasn_decoding_t pDecodeHandle,
                                   NegContext_desc* pNegContext) {
  if (!pDecodeHandle || !pNegContext)
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  NegMechEntry_desc view{};
  // Points into the view itself, so it holds only while the view stays at this address; a copy of
  // the entry needs the pointer set anew.
  view.pMechOid = &view.MechOidFromPeer;

  gsspasn_decoding_t hMech = nullptr;
  std::uint32_t nItems = 0;
  OM_uint32 status = gsspasn_get_decode_sequence(pDecodeHandle, kTagNegMech, &hMech, &nItems);
  if (status == kCodecOk)
    status = gsspasn_get_decode_item(hMech, kTagMechOid, GSSPASN_QXGSS_TYPE_OID, &view.MechOidFromPeer);
  std::uint32_t v = 0;
  if (status == kCodecOk) {
    status = getInt32(hMech, kTagMechState, &v);
    view.MechState = static_cast<NegMechState_et>(v);
  }
  if (status == kCodecOk) {
    v = 0;
    status = getInt32(hMech, kTagMechReason, &v);
    // The sender leaves the reason out for an unchanged entry. The value then stays 0, as preset
    // above, and is no error.
    if (status == kMissing) status = kCodecOk;
    view.MechReason = static_cast<NegMechReason_et>(v);
  }
  // The error details are read only for this reason, and then all three are required. With any
  // other reason, such items in the token are not looked at.
  if (status == kCodecOk && view.MechReason == NEG_MECH_REASON_GSSAPI_ERROR) {
    status = getInt32(hMech, kTagMajor, &view.GssMajorStatus);
    if (status == kCodecOk) status = getInt32(hMech, kTagMinor, &view.GssMinorStatus);
    if (status == kCodecOk)
      status = gsspasn_get_decode_item(hMech, kTagMinorText, GSSPASN_QXGSS_TYPE_BUFFER, &view.GssMinorStatusText);
  }
  if (status == kCodecOk) status = getOptionalBuffer(hMech, kTagMechToken, &view.InputToken);
  if (status == kCodecOk) status = getOptionalBuffer(hMech, kTagSsoAuthId, &view.SsoAuthenticationIdBuf);
  if (status != kCodecOk) {
    // Items decoded before the failure already own memory, so the whole view is released; members
    // not reached yet are still empty.
    releaseView(view);
    return failure(pMinorStatus, status);
  }
  // Ownership of the view's contents passes on here, so nothing is released after this call.
  return QXNEGO_INT_ProcessNegMech(pMinorStatus, &view, pNegContext);
}

// Merges a peer's view into the list. A known mechanism takes over state, token and id from it; an
// unknown one is added and rejected. Whatever the outcome, the view's contents are released or
// moved, so the caller must not release them again.
OM_uint32 QXNEGO_INT_ProcessNegMech(OM_uint32* pMinorStatus, NegMechEntry_desc* pNegMech,
                                    NegContext_desc* pNegContext) {
  if (!pNegMech) return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  NegMechEntry_desc& view = *pNegMech;
  if (!pNegContext) {
    releaseView(view);
    return result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_1014_NULL_ARGUMENT);
  }
  NegContext_desc& c = *pNegContext;
  NegMechList_desc& list = c.NegMechList;
  if (list.Count == 0 || !list.pNegMech) {
    releaseView(view);
    return failure(pMinorStatus, QXNEGO_E_1032_EMPTY_MECH_LIST);
  }
  // Without an OID there is nothing to match, and such a view must not become a list entry either.
  if (!hasBytes(view.pMechOid)) {
    releaseView(view);
    return failure(pMinorStatus, QXNEGO_E_1051_VIEW_NO_OID);
  }

  NegMechEntry_desc* pLocal = nullptr;
  for (std::uint32_t i = 0; i < list.Count; ++i) {
    NegMechEntry_desc& e = list.pNegMech[i];
    if (e.pMechOid && gssp_oid_equal(e.pMechOid, view.pMechOid)) {
      pLocal = &e;
      break;
    }
  }

  if (pLocal) {
    NegMechEntry_desc& local = *pLocal;
    local.IsMechInPeer = 1;
    // The peer's copy of the OID equals the local one and is no longer needed. The view is pointed
    // at the local OID straight away, because the log entry below still reads it.
    releaseOid(view.MechOidFromPeer);
    view.pMechOid = local.pMechOid;
    view.MechIndex = local.MechIndex;
    view.IsCtxEstablished = local.IsCtxEstablished;
    // Fills in the reason the peer left out, so the log entry and the range check below work with
    // the local one.
    if (view.MechReason == NEG_MECH_REASON_INVALID) view.MechReason = local.MechReason;
    QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_ProcessNegMech: Peer reporting Mech state", &view, pNegContext);

    // The peer can only take a candidate out of play. Once the local state is no longer available,
    // a later report does not change it, even if the peer calls the mechanism available again.
    if (view.MechState != NEG_MECH_STATE_AVAILABLE && local.MechState == NEG_MECH_STATE_AVAILABLE) {
      OM_uint32 minor = 0;
      OM_uint32 major = GSS_S_COMPLETE;
      qxgss_buffer_desc text{0, nullptr};
      if (view.MechState < NEG_MECH_STATE_AVAILABLE || view.MechState > NEG_MECH_STATE_REJECTED) {
        major = GSS_S_FAILURE;
        minor = QXNEGO_E_1037_MECH_STATE;
      } else if (view.MechReason < NEG_MECH_REASON_AVAILABLE ||
                 view.MechReason > NEG_MECH_REASON_AUTHORIZATION_REQUIRED) {
        major = GSS_S_FAILURE;
        minor = QXNEGO_E_1038_MECH_REASON;
      } else {
        // The text is copied before any local field changes, so if memory runs out the local
        // state, reason and status words are still the old ones.
        major = gssp_duplicate_buffer(&minor, &view.GssMinorStatusText, &text);
      }
      if (major != GSS_S_COMPLETE) {
        releaseView(view);
        return result(pMinorStatus, major, minor);
      }
      local.MechState = view.MechState;
      local.MechReason = view.MechReason;
      local.GssMajorStatus = view.GssMajorStatus;
      local.GssMinorStatus = view.GssMinorStatus;
      // The old text is released only now, with its replacement ready; the local entry owns the
      // copy.
      gssp_release_buffer(nullptr, &local.GssMinorStatusText);
      local.GssMinorStatusText = text;
      // The change came from the peer: it is not reported back.
      local.IsMechStateChanged = 0;
      QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_ProcessNegMech: Local Mech state changing due to Peer Mech state",
                             &local, pNegContext);
    }

    gssp_release_buffer(nullptr, &view.GssMinorStatusText);
    // The token is moved, not copied: the old one is released, the pointer handed over and the
    // view's member cleared so that releaseView cannot free it. A report without a token leaves
    // the local one in place.
    if (hasBytes(view.InputToken)) {
      gssp_release_buffer(nullptr, &local.InputToken);
      local.InputToken = view.InputToken;
      view.InputToken = {0, nullptr};
    }
    if (hasBytes(view.SsoAuthenticationIdBuf)) {
      gssp_release_buffer(nullptr, &local.SsoAuthenticationIdBuf);
      local.SsoAuthenticationIdBuf = view.SsoAuthenticationIdBuf;
      view.SsoAuthenticationIdBuf = {0, nullptr};
    }
    releaseView(view);
    return success(pMinorStatus);
  }

  // A mechanism only the peer knows: listed, and rejected back to the peer.
  if (!growMechList(list)) {
    releaseView(view);
    return failure(pMinorStatus, QXNEGO_E_1017_ALLOC);
  }
  // Taken after the growth, which may have moved the whole list.
  NegMechEntry_desc& added = list.pNegMech[list.Count - 1];
  added = view;
  // The copied pointer still leads into the view, which ends with the caller. It must lead to this
  // entry's own OID, and that is also the form growMechList recognises when the list moves.
  added.pMechOid = &added.MechOidFromPeer;
  added.IsMechInPeer = 1;
  added.IsMechLocal = 0;
  // No index of the local mechanism table belongs to it.
  added.MechIndex = -1;
  // Both structures hold the same pointers after the copy; clearing the view leaves the list entry
  // as the sole owner.
  view = NegMechEntry_desc{};  // now owned by the list
  QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_ProcessNegMech: Peer reports a mechanism not known locally", &added,
                         pNegContext);
  // The entry was logged above with what the peer reported; its text, token and id have no further
  // use for a mechanism that cannot run here.
  gssp_release_buffer(nullptr, &added.GssMinorStatusText);
  gssp_release_buffer(nullptr, &added.InputToken);
  gssp_release_buffer(nullptr, &added.SsoAuthenticationIdBuf);
  added.MechState = NEG_MECH_STATE_REJECTED;
  // The reason names the side that lacks the mechanism, which is this one: the client when this
  // context is the initiator, otherwise the server.
  added.MechReason = c.IsInitiator ? NEG_MECH_REASON_NOT_AVAILABLE_AT_CLIENT : NEG_MECH_REASON_NOT_AVAILABLE_AT_SERVER;
  added.GssMajorStatus = 0;
  added.GssMinorStatus = 0;
  // A rejected entry is sent only when marked, so this is what carries the refusal to the peer in
  // the next token; the encoder then clears the mark.
  added.IsMechStateChanged = 1;
  QXNEGO_INT_NegLogEntry(nullptr,
                         "QXNEGO_INT_ProcessNegMech: Reject peer mechanism because not available on local system",
                         &added, pNegContext);
  return success(pMinorStatus);
}
