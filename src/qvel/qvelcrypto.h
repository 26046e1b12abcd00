// Per-message protection of the QX2, LDAP and JWT mechanisms: one
// protection state per QOP of an established context, the legacy wrap and
// MIC tokens (the 16-byte header travels as a trailer) and the DER wrap
// token (message, header, HMAC and authentication tag as private-class
// elements). The mechanism builds the header (qveltoken.h), picks the QOP's
// state and calls in here; it runs the sequence check itself.
//
// Every operation whose name ends in _f takes the mechanism's status
// mapper first and stores, when pMinor is not null, the mapper's image of
// the layer's status on every path (success included); the major status is
// returned. Every output buffer is a fresh malloc block owned by the
// caller (release it with gssp_release_buffer, or gssp_release_secure_buffer
// for plaintext). A state serves one thread at a time.
#pragma once

#include <cstdint>

#include "algapi/algapi.h"
#include "qvel/qvel_status.h"
#include "qvel/qveltoken.h"
#include "qxgss/qxgss_buffer.h"
#include "qxgss/qxgss_status.h"

struct QvelSecCtxDescStruct {
  AlgCtx pAlgCtx;                          // keyed by the mechanism; not owned
  AlgDigest WrapDigestCtx;                 // sending direction
  AlgCipherIV WrapCipherCtx;
  AlgDigest UnwrapDigestCtx;               // receiving direction
  AlgCipherIV UnwrapCipherCtx;
  qxgss_buffer_desc HashSecretKeyBuffer;   // digest of the key (capability 0x01 only)
  qxgss_buffer_desc WrapDigestBuffer;      // L bytes
  qxgss_buffer_desc UnwrapDigestBuffer;    // L bytes
  qxgss_buffer_desc NonZeroIV;             // 16 bytes: the header when it serves as IV
  std::uint32_t fCapabilities;             // the peer's capability word, host order
  // Length of the last digest or MAC computed in the sending direction
  // (0 before the first): it enters confidential DER wrap headers.
  std::uint32_t ulLastWrapMacLength;
  // The sequence number of the last confidential token sent under a
  // header-derived IV: the next one must be larger, so that no IV (and no
  // AEAD nonce) is ever used twice by this side.
  std::uint64_t ullLastSealedSeq;
  std::uint32_t fSealedAny;
};
using QvelSecCtx_t = QvelSecCtxDescStruct*;

// State.
OM_uint32 QvelSecCtx_init_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, AlgCtx pAlgCtx, const AlgQOP* pQOP,
                            const qxgss_buffer_desc* pSecretKey, std::uint32_t fCapabilities,
                            QvelSecCtx_t* pSecCtx);
OM_uint32 QvelSecCtx_delete_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t* pSecCtx);

// Legacy tokens. The header is the one the mechanism built (wrap, getmic:
// its length field is set here) or took from the token's last 16 bytes
// (unwrap, verifymic). verifymic takes the token's bytes before the trailer.
OM_uint32 qvel_generic_wrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                              const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pOutput);
OM_uint32 qvel_generic_unwrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                                const qxgss_buffer_desc* pToken, const Qx2TokenHdr* pHdr, qxgss_buffer_t pOutput);
OM_uint32 qvel_generic_getmic_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                                const qxgss_buffer_desc* pMessage, Qx2TokenHdr* pHdr, qxgss_buffer_t pToken);
OM_uint32 qvel_generic_verifymic_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                                   const qxgss_buffer_desc* pMessage, const qxgss_buffer_desc* pMic,
                                   const Qx2TokenHdr* pHdr);
OM_uint32 qvel_generic_wrap_size_limit_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                                         std::int32_t conf_req_flag, std::uint32_t req_output_size,
                                         std::uint32_t* pMaxInput);

// DER wrap token: build header -> new_wrap -> EncodeWrapToken; and
// DecodeWrapToken -> QOP and sequence checks -> new_unwrap.
OM_uint32 qvel_generic_new_wrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                                  const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pTag,
                                  qxgss_buffer_t pMac, qxgss_buffer_t pOutput);
OM_uint32 qvel_generic_new_unwrap_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                                    const qxgss_buffer_desc* pMessage, const Qx2TokenHdr* pHdr,
                                    const qxgss_buffer_desc* pTag, const qxgss_buffer_desc* pMac,
                                    qxgss_buffer_t pOutput);
OM_uint32 Qvel_ASN1_EncodeWrapToken(OM_uint32* pMinor, const qxgss_buffer_desc* pMessage, const Qx2TokenHdr* pHdr,
                                    const qxgss_buffer_desc* pMac, const qxgss_buffer_desc* pTag,
                                    qxgss_buffer_t pToken);
OM_uint32 Qvel_ASN1_DecodeWrapToken(OM_uint32* pMinor, qxgss_buffer_t pMessage, Qx2TokenHdr* pHdr,
                                    qxgss_buffer_t pMac, qxgss_buffer_t pTag, const qxgss_buffer_desc* pToken);
// DecodeWrapToken without copies: message, MAC and tag are views into
// *pToken (empty when absent), valid while it is and never released.
OM_uint32 Qvel_ASN1_ViewWrapToken(OM_uint32* pMinor, qxgss_buffer_t pMessage, Qx2TokenHdr* pHdr,
                                  qxgss_buffer_t pMac, qxgss_buffer_t pTag, const qxgss_buffer_desc* pToken);

// new_wrap and EncodeWrapToken in one step, giving the same bytes: the
// token is allocated once, the message is enciphered in place where the
// token carries it, and the MAC and tag are written straight behind it.
OM_uint32 qvel_generic_seal_der_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx,
                                  const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pToken);
// The layout of a DER wrap token whose message element holds nMessage
// bytes, with a MAC of nMac and a tag of nTag bytes (0: absent): its whole
// size and the offset of the message's first byte. WriteWrapTokenAround
// then writes every element but the message's content into a buffer of
// that size. Both return a minor-style status (0x21000064 on success).
OM_uint32 Qvel_ASN1_SizeWrapToken(const Qx2TokenHdr* pHdr, std::uint64_t nMessage, std::uint64_t nMac,
                                  std::uint64_t nTag, std::uint64_t* pnTotal, std::uint64_t* pnMessageAt);
OM_uint32 Qvel_ASN1_WriteWrapTokenAround(const Qx2TokenHdr* pHdr, std::uint64_t nMessage,
                                         const qxgss_buffer_desc* pMac, const qxgss_buffer_desc* pTag,
                                         qxgss_buffer_t pToken);
