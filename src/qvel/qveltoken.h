// The 16-byte token header of the QX2-family tokens: the front of every
// context token, the trailer of every legacy wrap and MIC token and the
// header element of the DER wrap token. Two layouts share the 16 bytes:
// the base one (V1, message types 1 to 5, carrying the capability word)
// and the per-message one (V3, types 7 and 8, carrying a QOP number and a
// 64-bit sequence number). Every multi-byte integer is big-endian. The
// functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvel/qvel_status.h"
#include "qxgss/gsspasn.h"
#include "qxgss/qxgss_status.h"

inline constexpr std::size_t QX2_TOKEN_HDR_LEN = 16;

// Opaque: read and written only through the functions below.
struct Qx2TokenHdr {
  unsigned char DoNotUse[QX2_TOKEN_HDR_LEN];
};

// The two views, for reading the layout; all members are bytes, so the
// integers are spelt out as big-endian byte groups.
struct Qx2V1TokenHdr_struct {
  std::uint8_t version;          // 1, or 3 once the sender uses V3 headers
  std::uint8_t msgType;          // 1..5
  std::uint8_t ByteVar;          // 1 the side's first token, 2 its second (2 in wrap and MIC)
  std::uint8_t ClientOrServer;   // 0 client, 1 server
  std::uint8_t ulMsgLength[4];
  std::uint8_t fQOP[4];          // capability word (types 1 and 2 with ByteVar 1), else 0
  std::uint8_t Flag;             // request flags; 4 = confidential wrap
  std::uint8_t ResForExp[3];
};
struct Qx2V3TokenHdr_struct {
  std::uint8_t version;  // 3
  std::uint8_t msgType;  // 7 wrap, 8 MIC
  std::uint8_t flags;    // request flags, plus 0x80 when built on the server side
  std::uint8_t fQOP;     // QOP number 0..3
  std::uint8_t ulMsgLength[4];
  std::uint8_t seqNum[8];
};
static_assert(sizeof(Qx2TokenHdr) == 16 && sizeof(Qx2V1TokenHdr_struct) == 16 &&
              sizeof(Qx2V3TokenHdr_struct) == 16);

// Message types.
inline constexpr std::uint32_t QX2_MSG_CLIENT_CONTEXT = 1;
inline constexpr std::uint32_t QX2_MSG_SERVER_CONTEXT = 2;
inline constexpr std::uint32_t QX2_MSG_WRAP_V1 = 3;
inline constexpr std::uint32_t QX2_MSG_MIC_V1 = 4;
inline constexpr std::uint32_t QX2_MSG_LDAP_LOGDATA = 5;
inline constexpr std::uint32_t QX2_MSG_WRAP_V3 = 7;
inline constexpr std::uint32_t QX2_MSG_MIC_V3 = 8;

// Capability bits of the word exchanged in the first context tokens (host
// order here; in the header the word lies big-endian).
inline constexpr std::uint32_t QX2_CAP_V3_HEADERS = 0x01;
inline constexpr std::uint32_t QX2_CAP_FOUR_QOPS = 0x04;
inline constexpr std::uint32_t QX2_CAP_LDAP_LOGDATA = 0x08;
inline constexpr std::uint32_t QX2_CAP_DER_WRAP = 0x10;

// Request flag of a confidential wrap; server-built V3 headers add 0x80.
inline constexpr std::uint8_t QX2_FLAG_CONFIDENTIAL = 0x04;
inline constexpr std::uint8_t QX2_FLAG_SERVER = 0x80;

void QX2_INT_BuildTokenHdr(std::uint32_t Version, std::uint32_t bMsgType, std::uint32_t bByteVar,
                           std::uint32_t ClientOrServer, std::uint32_t fCapabilities, std::uint8_t req_flags,
                           std::uint32_t fQop, std::uint32_t ulTokenLength, std::uint64_t seqNum,
                           Qx2TokenHdr* pHdr);

// Checks the 16 bytes at pToken and copies them to *pHdr when they form a
// proper header: QVEL_SUCCESS, else QVEL_HEADER_NOT_PROPER with *pHdr
// untouched. Reads exactly 16 bytes: callers refuse shorter tokens first.
std::int32_t QX2_INT_ExtractHeader_f(const unsigned char* pToken, Qx2TokenHdr* pHdr);

std::uint8_t QX2_INT_GetVersion(const Qx2TokenHdr* pHdr);
std::uint8_t QX2_INT_GetMsgType(const Qx2TokenHdr* pHdr);
std::uint8_t QX2_INT_GetByteVar(const Qx2TokenHdr* pHdr);
std::uint8_t QX2_INT_GetClientOrServer(const Qx2TokenHdr* pHdr);
// Byte 2 of a V3 header (types 7 and 8), byte 12 of any other.
std::uint8_t QX2_INT_GetFlags(const Qx2TokenHdr* pHdr);
// Byte 3 of a V3 header; of any other the four bytes at offset 8 as they
// lie (not byte-swapped), which is 0 in V1 wrap and MIC headers.
std::uint32_t QX2_INT_GetQOP(const Qx2TokenHdr* pHdr);
// The four bytes at offset 8 as they lie, not byte-swapped: compare the
// result with a capability bit in big-endian byte order (on this machine
// QX2_CAP_V3_HEADERS reads as 0x01000000), or use
// QX2_INT_CapabilitiesHostOrder.
std::uint32_t QX2_INT_GetCapabilities(const Qx2TokenHdr* pHdr);
// The capability word decoded big-endian, comparable with QX2_CAP_*.
std::uint32_t QX2_INT_CapabilitiesHostOrder(const Qx2TokenHdr* pHdr);
std::uint32_t QX2_INT_GetMsgLength(const Qx2TokenHdr* pHdr);
std::uint64_t QX2_INT_GetSequenceNumber(const Qx2TokenHdr* pHdr);
void QX2_INT_SetMsgLength(Qx2TokenHdr* pHdr, std::uint32_t ulLength);

// Supplementary status bits (GSS_S_DUPLICATE_TOKEN, _OLD_TOKEN,
// _UNSEQ_TOKEN, _GAP_TOKEN) for a received sequence number against the
// expected one.
OM_uint32 QX2_INT_CheckTokenSequence(std::uint64_t expected, std::uint64_t received, int fReplayDetection,
                                     int fOutOfSequenceDetection);

// The header as a constructed element with tag number 1 through the
// handle codec: one-byte items 0-3, a 32-bit item 4 (the length) and a
// 64-bit item 5 (the sequence number).
OM_uint32 Qvel_INT_ASN1_EncodeTokenHeader(OM_uint32* pMinor, const Qx2TokenHdr* pHdr, gsspasn_encoding_t h);
OM_uint32 Qvel_INT_ASN1_DecodeTokenHeader(OM_uint32* pMinor, gsspasn_decoding_t h, Qx2TokenHdr* pHdr);
