// The 16-byte token header: builder, checker, accessors and the sequence
// check. Offsets and byte orders are written out here once; nothing else
// in the library touches the header's bytes directly.
#include "qvel/qveltoken.h"

#include <cstring>

#include "platform/bytes.h"

namespace {

// Writes, checks and reads the 16-byte token header, chooses between its two layouts by message
// type, and rates received sequence numbers. A sender fills a header with the builder and may
// patch its length afterwards; a receiver passes raw bytes through the extract check and then uses
// the accessors, which test neither the pointer nor the layout. The same bytes can also travel as
// a tagged ASN.1 sequence of six items. Nothing is kept between calls, so the expected sequence
// number is the caller's to track.
constexpr std::size_t kVersion = 0;
constexpr std::size_t kMsgType = 1;
constexpr std::size_t kByte2 = 2;  // V1 ByteVar, V3 flags
constexpr std::size_t kByte3 = 3;  // V1 ClientOrServer, V3 QOP
constexpr std::size_t kLength = 4;
constexpr std::size_t kWord = 8;   // V1 capability word, V3 sequence number
constexpr std::size_t kV1Flag = 12;

bool isV3Type(std::uint32_t type) { return type == QX2_MSG_WRAP_V3 || type == QX2_MSG_MIC_V3; }

}  // namespace

// Version and the other narrow fields are cut to their low byte and stored unchecked. The caller
// must pass a matching set, since the extract check refuses, for example, type 7 with version 1. A
// null pHdr is ignored.
void QX2_INT_BuildTokenHdr(std::uint32_t Version, std::uint32_t bMsgType, std::uint32_t bByteVar,
                           std::uint32_t ClientOrServer, std::uint32_t fCapabilities, std::uint8_t req_flags,
                           std::uint32_t fQop, std::uint32_t ulTokenLength, std::uint64_t seqNum,
                           Qx2TokenHdr* pHdr) {
  if (!pHdr) return;
  unsigned char* p = pHdr->DoNotUse;
  // Zeroing first leaves the bytes that a layout does not assign, such as 13 to 15 of the base
  // one, with a fixed value instead of old memory.
  std::memset(p, 0, QX2_TOKEN_HDR_LEN);
  p[kVersion] = static_cast<unsigned char>(Version);
  p[kMsgType] = static_cast<unsigned char>(bMsgType);
  // The per-message layout needs both the negotiated capability and a V3 message type. Context
  // tokens therefore keep the base layout even when the capability bit is set.
  if ((fCapabilities & QX2_CAP_V3_HEADERS) && isV3Type(bMsgType)) {
    // The sender's side has no byte of its own in this layout, so it is folded into the flags: a
    // confidential wrap from the server gives 0x04 | 0x80 = 0x84.
    p[kByte2] = static_cast<unsigned char>(req_flags | (ClientOrServer ? QX2_FLAG_SERVER : 0));
    p[kByte3] = static_cast<unsigned char>(fQop);
    plat::putU32(p + kLength, ulTokenLength);
    plat::putU64(p + kWord, seqNum);
    return;
  }
  p[kByte2] = static_cast<unsigned char>(bByteVar);
  p[kByte3] = static_cast<unsigned char>(ClientOrServer);
  plat::putU32(p + kLength, ulTokenLength);
  // Only a side's first context token announces capabilities. Elsewhere the word is written as 0,
  // which the extract check insists on for base types 3 to 5.
  const bool fCarriesWord =
      (bMsgType == QX2_MSG_CLIENT_CONTEXT || bMsgType == QX2_MSG_SERVER_CONTEXT) && bByteVar == 1;
  plat::putU32(p + kWord, fCarriesWord ? fCapabilities : 0);
  p[kV1Flag] = req_flags;
}

std::int32_t QX2_INT_ExtractHeader_f(const unsigned char* pToken, Qx2TokenHdr* pHdr) {
  if (!pToken || !pHdr) return QVEL_HEADER_NOT_PROPER;
  const unsigned char version = pToken[kVersion];
  const unsigned char type = pToken[kMsgType];
  if (version != 1 && version != 3) return QVEL_HEADER_NOT_PROPER;
  // V3 types demand version 3, but the reverse does not hold: a base-layout token may carry
  // version 1 or 3.
  if (isV3Type(type)) {
    if (version != 3) return QVEL_HEADER_NOT_PROPER;
  } else {
    // Type 6 lies between the two ranges and is refused here along with 0 and anything above 8.
    if (type < QX2_MSG_CLIENT_CONTEXT || type > QX2_MSG_LDAP_LOGDATA) return QVEL_HEADER_NOT_PROPER;
    if (pToken[kByte2] != 1 && pToken[kByte2] != 2) return QVEL_HEADER_NOT_PROPER;
    if (pToken[kByte3] > 1) return QVEL_HEADER_NOT_PROPER;
    if (type >= QX2_MSG_WRAP_V1 && plat::getU32(pToken + kWord) != 0) return QVEL_HEADER_NOT_PROPER;
  }
  // The copy comes last, so *pHdr changes only once every check has passed.
  std::memcpy(pHdr->DoNotUse, pToken, QX2_TOKEN_HDR_LEN);
  return QVEL_SUCCESS;
}

std::uint8_t QX2_INT_GetVersion(const Qx2TokenHdr* pHdr) { return pHdr->DoNotUse[kVersion]; }
std::uint8_t QX2_INT_GetMsgType(const Qx2TokenHdr* pHdr) { return pHdr->DoNotUse[kMsgType]; }
std::uint8_t QX2_INT_GetByteVar(const Qx2TokenHdr* pHdr) { return pHdr->DoNotUse[kByte2]; }
std::uint8_t QX2_INT_GetClientOrServer(const Qx2TokenHdr* pHdr) { return pHdr->DoNotUse[kByte3]; }

// The layout is picked by message type and not by version, because a version 3 header can still
// have the base layout with its flags in byte 12.
std::uint8_t QX2_INT_GetFlags(const Qx2TokenHdr* pHdr) {
  return isV3Type(pHdr->DoNotUse[kMsgType]) ? pHdr->DoNotUse[kByte2] : pHdr->DoNotUse[kV1Flag];
}

std::uint32_t QX2_INT_GetCapabilities(const Qx2TokenHdr* pHdr) {
  // Handed out as it lies: the callers compare it in the wire's byte order.
  std::uint32_t word = 0;
  std::memcpy(&word, pHdr->DoNotUse + kWord, sizeof word);
  return word;
}

// Bytes 00 00 00 15 give 0x15, which is QX2_CAP_V3_HEADERS, QX2_CAP_FOUR_QOPS and QX2_CAP_DER_WRAP
// together.
std::uint32_t QX2_INT_CapabilitiesHostOrder(const Qx2TokenHdr* pHdr) {
  return plat::getU32(pHdr->DoNotUse + kWord);
}

std::uint32_t QX2_INT_GetQOP(const Qx2TokenHdr* pHdr) {
  if (isV3Type(pHdr->DoNotUse[kMsgType])) return pHdr->DoNotUse[kByte3];
  return QX2_INT_GetCapabilities(pHdr);
}

std::uint32_t QX2_INT_GetMsgLength(const Qx2TokenHdr* pHdr) { return plat::getU32(pHdr->DoNotUse + kLength); }

std::uint64_t QX2_INT_GetSequenceNumber(const Qx2TokenHdr* pHdr) {
  return plat::getU64(pHdr->DoNotUse + kWord);
}

// The length sits at the same offset in both layouts, so no type test is needed.
void QX2_INT_SetMsgLength(Qx2TokenHdr* pHdr, std::uint32_t ulLength) {
  plat::putU32(pHdr->DoNotUse + kLength, ulLength);
}

// With both detections on and 5 expected, 5 gives 0, 8 gives a gap, 4 a duplicate, and 2 old plus
// unsequenced. With replay detection alone, 8 gives 0 and 2 just old.
OM_uint32 QX2_INT_CheckTokenSequence(std::uint64_t expected, std::uint64_t received, int fReplayDetection,
                                     int fOutOfSequenceDetection) {
  if ((!fReplayDetection && !fOutOfSequenceDetection) || received == expected) return 0;
  if (received > expected) return fOutOfSequenceDetection ? GSS_S_GAP_TOKEN : 0;
  // received < expected, so expected >= 1 and expected - 1 cannot wrap: an
  // expected 0 has no predecessor, and nothing is a duplicate of it.
  if (received == expected - 1) return fReplayDetection ? GSS_S_DUPLICATE_TOKEN : 0;
  if (fOutOfSequenceDetection) return GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN;
  return GSS_S_OLD_TOKEN;
}

namespace {

constexpr std::uint32_t kHeaderTag = 1;

OM_uint32 asnFailure(OM_uint32* pMinor, OM_uint32 status) {
  if (pMinor) *pMinor = status;
  return GSS_S_FAILURE;
}

}  // namespace

// Items are written in the order 0 to 5 between the start and stop calls. The first failing step
// skips the rest, the stop call included, and its status becomes the minor code.
OM_uint32 Qvel_INT_ASN1_EncodeTokenHeader(OM_uint32* pMinor, const Qx2TokenHdr* pHdr, gsspasn_encoding_t h) {
  if (!pHdr || !h) return asnFailure(pMinor, QXGSS_MINOR_INVALID_ARGUMENT);
  const unsigned char* p = pHdr->DoNotUse;
  OM_uint32 status = gsspasn_start_encode_sequence(h, kHeaderTag);
  for (std::uint32_t i = 0; i < 4 && status == QXGSS_MINOR_SUCCESS; ++i) {
    // The codec takes signed values, so bytes are reinterpreted: flags 0x84 go out as -124 and the
    // decoder's cast back to unsigned char restores 0x84. The length and sequence number are
    // handled alike.
    const auto b = static_cast<std::int8_t>(p[i]);
    status = gsspasn_put_encode_item(h, i, GSSPASN_QXGSS_TYPE_BYTE, &b);
  }
  if (status == QXGSS_MINOR_SUCCESS) {
    const auto len = static_cast<std::int32_t>(plat::getU32(p + kLength));
    status = gsspasn_put_encode_item(h, 4, GSSPASN_QXGSS_TYPE_INT32, &len);
  }
  if (status == QXGSS_MINOR_SUCCESS) {
    const auto seq = static_cast<std::int64_t>(plat::getU64(p + kWord));
    status = gsspasn_put_encode_item(h, 5, GSSPASN_QXGSS_TYPE_INT64, &seq);
  }
  if (status == QXGSS_MINOR_SUCCESS) status = gsspasn_stop_encode_sequence(h, kHeaderTag);
  if (status != QXGSS_MINOR_SUCCESS) return asnFailure(pMinor, status);
  if (pMinor) *pMinor = QXGSS_MINOR_SUCCESS;
  return GSS_S_COMPLETE;
}

OM_uint32 Qvel_INT_ASN1_DecodeTokenHeader(OM_uint32* pMinor, gsspasn_decoding_t h, Qx2TokenHdr* pHdr) {
  if (!pHdr || !h) return asnFailure(pMinor, QXGSS_MINOR_INVALID_ARGUMENT);
  gsspasn_decoding_t seq = nullptr;
  std::uint32_t nItems = 0;
  OM_uint32 status = gsspasn_get_decode_sequence(h, kHeaderTag, &seq, &nItems);
  // Decoding fills a local header that is copied out only after all six items were read, so a
  // failure leaves *pHdr as it was.
  Qx2TokenHdr hdr{};
  for (std::uint32_t i = 0; i < 4 && status == QXGSS_MINOR_SUCCESS; ++i) {
    std::int8_t b = 0;
    status = gsspasn_get_decode_item(seq, i, GSSPASN_QXGSS_TYPE_BYTE, &b);
    hdr.DoNotUse[i] = static_cast<unsigned char>(b);
  }
  std::int32_t len = 0;
  std::int64_t sequence = 0;
  if (status == QXGSS_MINOR_SUCCESS) status = gsspasn_get_decode_item(seq, 4, GSSPASN_QXGSS_TYPE_INT32, &len);
  if (status == QXGSS_MINOR_SUCCESS) status = gsspasn_get_decode_item(seq, 5, GSSPASN_QXGSS_TYPE_INT64, &sequence);
  if (status != QXGSS_MINOR_SUCCESS) return asnFailure(pMinor, status);
  plat::putU32(hdr.DoNotUse + kLength, static_cast<std::uint32_t>(len));
  plat::putU64(hdr.DoNotUse + kWord, static_cast<std::uint64_t>(sequence));
  *pHdr = hdr;
  if (pMinor) *pMinor = QXGSS_MINOR_SUCCESS;
  return GSS_S_COMPLETE;
}
