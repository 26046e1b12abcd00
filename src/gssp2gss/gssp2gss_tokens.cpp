// The bridge's framing around the system library's tokens: a 16-byte
// header in front of every context, wrap, MIC and logon-data token, and
// the context's bookkeeping of who the peer is.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "gssp2gss/gssp2gss.h"
#include "platform/bytes.h"
#include "gssp2gss/gssp2gss_int.h"

namespace {

using gssp2gss_int::result;

// Bit 1 is always set; bit 2 is added for host machine type 2, which gives 3. The receiver reads
// the same bits in GSSP2GSS_INT_BuildCtxAddOn, where a flag of 1 becomes peer type 2 and peer
// machine type 1.
std::uint8_t flagOf(const gssp2gss_ctx_id_desc_int_struct& ctx) {
  return ctx.ContextAddOn.HostMachineType == 2 ? 3 : 1;
}

// The layout must stay in step with GSSP2GSS_INT_ExtractHeader: four single bytes, the length at 4
// to 7, the flag at 8, the capabilities at 9 to 12 and three zero bytes. The length is that of the
// body and leaves out the header's own 16 bytes.
void writeHeader(std::uint8_t* p, std::uint8_t msgType, std::uint8_t seq, std::uint8_t role, std::uint32_t length,
                 std::uint8_t flag, std::uint32_t caps) {
  p[0] = GSSP2GSS_TOKEN_VERSION;
  p[1] = msgType;
  p[2] = seq;
  p[3] = role;
  plat::putU32(p + 4, length);
  p[8] = flag;
  // A capabilities value of 255 is not sent as such but written as 0.
  plat::putU32(p + 9, caps == 255 ? 0 : caps);
  p[13] = p[14] = p[15] = 0;
}

// A system token goes back to the library that made it.
void releaseSystemToken(qxgss_buffer_t pToken) {
  if (pToken == nullptr) return;
  if (Gssp2gssFtnTable.ftn_gssp_release_buffer != nullptr) {
    OM_uint32 scratch = 0;
    Gssp2gssFtnTable.ftn_gssp_release_buffer(&scratch, pToken);
  } else {
    // Without a release function in the table the value is freed with the C library.
    std::free(pToken->value);
  }
  // Emptied after the release, so a second release of the same buffer finds nothing to free.
  pToken->value = nullptr;
  pToken->length = 0;
}

}  // namespace

// Returns a bare minor, not a major. The buffer is emptied first, so it holds no stale pointer
// after a failure, and a length of 0 is refused with the out-of-memory code.
OM_uint32 GSSP2GSS_INT_AllocateOutputToken(qxgss_buffer_t pToken, std::size_t length) {
  if (pToken == nullptr) return GSSP2GSS_E_BUFFER_POINTER;
  pToken->length = 0;
  pToken->value = nullptr;
  if (length == 0) return GSSP2GSS_E_NO_MEMORY;
  // The zero fill is relied on: the padding of a wrapped message is never written after this.
  void* p = std::calloc(1, length);
  if (p == nullptr) return GSSP2GSS_E_NO_MEMORY;
  pToken->value = p;
  pToken->length = length;
  return GSSP2GSS_S_SUCCESS;
}

void GSSP2GSS_INT_BuildTokenHdr(std::uint8_t msgType, std::uint8_t seq, std::uint32_t caps,
                                const gssp2gss_ctx_id_desc_int_struct* pCtx, std::uint8_t conf, std::uint32_t length,
                                std::uint8_t* pHeader) {
  if (pCtx == nullptr || pHeader == nullptr) return;
  std::uint8_t flag = flagOf(*pCtx);
  // Both 0 and 255 leave the confidentiality bit off; other values add 4, so a flag of 1 becomes
  // 5.
  if (conf != 0 && conf != 255) flag |= 4;
  writeHeader(pHeader, msgType, seq, pCtx->ContextAddOn.ClientOrServer, length, flag, caps);
}

// Reads bytes 0 to 12 without knowing the token's length, so the caller must first check for a
// whole header. On a null argument pHeader is left as it was, which is why callers pass a zeroed
// one.
void GSSP2GSS_INT_ExtractHeader(const std::uint8_t* pToken, TokenHdr_t pHeader) {
  if (pToken == nullptr || pHeader == nullptr) return;
  pHeader->Version = pToken[0];
  pHeader->MsgType = pToken[1];
  pHeader->ByteVar = pToken[2];
  pHeader->ClientOrServer = pToken[3];
  pHeader->ulMsgLength = plat::getU32(pToken + 4);
  pHeader->Flag = pToken[8];
  pHeader->Capabilities = plat::getU32(pToken + 9);
}

void GSSP2GSS_INT_BuildCtxAddOn(int fNewConversation, std::uint8_t role, gssp2gss_ctx_id_desc_int_struct* pCtx,
                                const tokenHdr_s* pReceived) {
  if (pCtx == nullptr) return;
  gssp2gss_ctx_id_add_on_desc_struct& a = pCtx->ContextAddOn;
  // Once the setup is complete, a late message can no longer change what is recorded about the
  // peer.
  if (a.CompletionStatusFlag == CTX_SETUP_COMPLETE) return;
  // The host's own fields are set once, on the first call for a new context; the status set at the
  // end keeps later calls out of this branch.
  if (a.CompletionStatusFlag == CTX_NEW) {
    a.Version = 2;
    a.HostType = 2;
    a.HostMachineType = 1;
    a.ClientOrServer = role;
    a.pAlgCtx = nullptr;
  }
  // Role 0 opens the conversation before it has heard from the other side, so the peer is marked
  // 255 until a header arrives.
  if (fNewConversation && role == 0) {
    a.PeerType = 255;
    a.PeerMachineType = 255;
  } else if (pReceived != nullptr && (fNewConversation || pReceived->ByteVar == INITMSG)) {
    // Flag 1 gives peer type 2 and machine type 1, flag 3 gives 2 and 2, and flag 0 gives 1 and 1.
    // Peer type 1 is the one that makes the wrap functions add and strip eight bytes of padding.
    a.PeerType = static_cast<std::uint8_t>(1 + (pReceived->Flag & 1));
    a.PeerMachineType = (pReceived->Flag & 2) != 0 ? 2 : 1;
  }
  a.CompletionStatusFlag = CTX_SETUP_PARTIAL;
}

int GSSP2GSS_INT_GetMyEndien() { return 0; }

OM_uint32 GSSP2GSS_INT_FrameToken(OM_uint32* pMinor, std::uint8_t msgType, std::uint8_t seq, std::uint32_t caps,
                                  const gssp2gss_ctx_id_desc_int_struct* pCtx, const qxgss_buffer_desc* pBody,
                                  qxgss_buffer_t pOutput) {
  if (pBody == nullptr || pBody->value == nullptr || pBody->length == 0)
    return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
  if (pOutput == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_BUFFER_POINTER);
  // The header's length field has 32 bits, and the whole token is held to that limit as well, so
  // the largest body is 4294967279 bytes.
  if (pBody->length > 0xffffffffu - GSSP2GSS_HEADER_LENGTH)
    return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
  OM_uint32 minor = GSSP2GSS_INT_AllocateOutputToken(pOutput, pBody->length + GSSP2GSS_HEADER_LENGTH);
  if (minor != GSSP2GSS_S_SUCCESS) return result(pMinor, GSS_S_FAILURE, minor);
  auto* p = static_cast<std::uint8_t*>(pOutput->value);
  // Without a context no header is written and its 16 bytes stay zero from the allocation; the
  // body is still placed behind them.
  if (pCtx != nullptr)
    writeHeader(p, msgType, seq, pCtx->ContextAddOn.ClientOrServer, static_cast<std::uint32_t>(pBody->length),
                flagOf(*pCtx), caps);
  std::memcpy(p + GSSP2GSS_HEADER_LENGTH, pBody->value, pBody->length);
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 GSSP2GSS_INT_SetupOutputToken(OM_uint32* pMinor, std::uint8_t msgType, std::uint8_t seq, std::uint32_t caps,
                                        const gssp2gss_ctx_id_desc_int_struct* pCtx, qxgss_buffer_t pSystemToken,
                                        qxgss_buffer_t pOutput) {
  OM_uint32 major = GSSP2GSS_INT_FrameToken(pMinor, msgType, seq, caps, pCtx, pSystemToken, pOutput);
  // Ownership moves on success alone: the system's token is released here after it was copied.
  // After a failure it still belongs to the caller, which must release it.
  if (major == GSS_S_COMPLETE) releaseSystemToken(pSystemToken);
  return major;
}

OM_uint32 GSSP2GSS_INT_ConstructWrappedMsgOut(OM_uint32* pMinor, const gssp2gss_ctx_id_desc_int_struct* pCtx,
                                              qxgss_buffer_t pSystemToken, qxgss_buffer_t pOutput) {
  if (pSystemToken == nullptr || pSystemToken->value == nullptr || pSystemToken->length == 0)
    return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
  if (pOutput == nullptr) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_BUFFER_POINTER);
  if (pCtx == nullptr) return result(pMinor, GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  // A type-1 peer expects eight extra bytes behind the system's token. A system token of 60 bytes
  // then makes a body of 68, an allocation of 84 and a length field of 68. For other peer types,
  // 255 included, nothing is added.
  const std::size_t pad = pCtx->ContextAddOn.PeerType == 1 ? 8 : 0;
  if (pSystemToken->length > 0xffffffffu - GSSP2GSS_HEADER_LENGTH - pad)
    return result(pMinor, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_TOKEN);
  const std::size_t body = pSystemToken->length + pad;
  OM_uint32 minor = GSSP2GSS_INT_AllocateOutputToken(pOutput, body + GSSP2GSS_HEADER_LENGTH);
  if (minor != GSSP2GSS_S_SUCCESS) return result(pMinor, GSS_S_FAILURE, minor);
  auto* p = static_cast<std::uint8_t*>(pOutput->value);
  // The length written includes the padding, because the receiver compares it with everything that
  // follows the header.
  writeHeader(p, ENCRYPTMSG, NOTAPPLICABLE, pCtx->ContextAddOn.ClientOrServer, static_cast<std::uint32_t>(body),
              flagOf(*pCtx), 0);
  std::memcpy(p + GSSP2GSS_HEADER_LENGTH, pSystemToken->value, pSystemToken->length);
  // The eight trailing bytes stay zero from the allocation.
  releaseSystemToken(pSystemToken);
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// Undoes GSSP2GSS_INT_ConstructWrappedMsgOut. With a type-1 peer, 84 bytes of input less the
// header must equal the announced 68, and taking off the padding leaves the 60 bytes of the
// system's token.
OM_uint32 GSSP2GSS_INT_DecomposeWrappedInMsg(std::uint8_t peerType, const qxgss_buffer_desc* pInput,
                                             qxgss_buffer_t pOutput) {
  if (pInput == nullptr || pOutput == nullptr) return GSSP2GSS_E_BUFFER_POINTER;
  // Nothing of the header is read before the input is known to hold it.
  if (pInput->value == nullptr || pInput->length < GSSP2GSS_HEADER_LENGTH) return GSSP2GSS_E_TOKEN;
  tokenHdr_s h{};
  GSSP2GSS_INT_ExtractHeader(static_cast<const std::uint8_t*>(pInput->value), &h);
  if (h.Version < 2) return GSSP2GSS_E_OLD_VERSION;
  if (pInput->length - GSSP2GSS_HEADER_LENGTH != h.ulMsgLength) return GSSP2GSS_E_TOKEN;
  std::size_t length = h.ulMsgLength;
  if (peerType == 1) {
    // Keeps the subtraction below from wrapping to a huge length when the body is shorter than the
    // padding.
    if (length < 8) return GSSP2GSS_E_TOKEN;
    length -= 8;
  }
  // The output points into the input and owns nothing, so it must not be freed and must not be
  // used after the input is gone.
  pOutput->value = static_cast<std::uint8_t*>(pInput->value) + GSSP2GSS_HEADER_LENGTH;
  pOutput->length = length;
  return GSSP2GSS_S_SUCCESS;
}

// The logon data travel as a whole wrap token of this mechanism (its own
// header in front of the system's token, and the padding a type-1 peer
// wants), which the logon-data message's header then frames once more.
OM_uint32 GSSP2GSS_INT_EncLogData(OM_uint32* pMinor, gssp2gss_ctx_id_desc_int_struct* pCtx, qxgss_buffer_t pLogdata,
                                  qxgss_buffer_t pOutput) {
  if (pCtx == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  OM_uint32 minor = 0;
  // Null logon data are wrapped as an empty text, so a token is still produced for them.
  qxgss_buffer_desc empty{0, nullptr};
  OM_uint32 major = gssp2gss_wrap(&minor, reinterpret_cast<qxgss_ctx_id_t>(pCtx), 1, 0,
                                  pLogdata != nullptr ? pLogdata : &empty, nullptr, pOutput);
  // The minor of the wrap is dropped in favour of one code that tells the caller which step
  // failed.
  if (GSS_ERROR(major)) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_ENC_LOGDATA);
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 GSSP2GSS_INT_DecLogData(OM_uint32* pMinor, gssp2gss_ctx_id_desc_int_struct* pCtx, qxgss_buffer_t pMessage,
                                  qxgss_buffer_t pOutput) {
  if (pCtx == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_E_INVALID_HANDLE);
  if (pMessage == nullptr || pMessage->value == nullptr || pMessage->length < GSSP2GSS_HEADER_LENGTH)
    return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_DEC_LOGDATA);
  // Steps over the outer header by its fixed size. What remains begins with the inner header,
  // which gssp2gss_unwrap checks for version and length before it decrypts.
  qxgss_buffer_desc body{pMessage->length - GSSP2GSS_HEADER_LENGTH,
                         static_cast<std::uint8_t*>(pMessage->value) + GSSP2GSS_HEADER_LENGTH};
  OM_uint32 minor = 0;
  // The plain text lands in pOutput straight from the system library's unwrap, so it is that
  // library's allocation.
  OM_uint32 major = gssp2gss_unwrap(&minor, reinterpret_cast<qxgss_ctx_id_t>(pCtx), &body, pOutput, nullptr, nullptr);
  if (GSS_ERROR(major)) return result(pMinor, GSS_S_FAILURE, GSSP2GSS_E_DEC_LOGDATA);
  return result(pMinor, GSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}
