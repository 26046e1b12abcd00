// The DER wrap token's records and its size, encode and decode steps:
//   [PRIVATE 0] {
//     [PRIVATE 0] OCTET STRING   message (ciphertext, or the message in clear)
//     [PRIVATE 1] { [PRIVATE 0..5] INTEGER }  version, type, flags, QOP,
//                                 length (signed 32-bit), sequence (signed 64-bit)
//     [PRIVATE 2] OCTET STRING   HMAC, only when non-empty
//     [PRIVATE 3] OCTET STRING   authentication tag, only when non-empty
//   }
// Implicit tags, definite lengths. Each step returns a minor-style status
// (0x21000064 on success, the DER codes 0xe10000cd, 0xe3000114 and
// 0xe3000115 otherwise).
#pragma once

#include <cstdint>

#include "qxgss/qxgss_buffer.h"
#include "qxgss/qxgss_status.h"

struct ASN1_TokenHeader_struct {
  std::int64_t version;
  std::uint32_t isVersionSet;
  std::int64_t msgType;
  std::uint32_t isMsgTypeSet;
  std::int64_t flags;
  std::uint32_t isFlagsSet;
  std::int64_t fQOP;
  std::uint32_t isFQOPSet;
  std::int64_t ulMsgLength;
  std::uint32_t isulMsgLengthSet;
  std::int64_t seqNumber;
  std::uint32_t isSeqNumberSet;
  std::uint64_t seqLength;  // content length, from the size step
};

struct ASN1_WrapToken_struct {
  qxgss_buffer_desc messageBuffer;
  std::uint32_t isMessageBufferSet;
  ASN1_TokenHeader_struct* pTokenHdr;
  std::uint32_t isTokenHdrSet;
  qxgss_buffer_desc macBuffer;
  std::uint32_t isMacBufferSet;
  qxgss_buffer_desc authTag;
  std::uint32_t isauthTagSet;
  std::uint64_t seqLength;  // content length, from the size step
};

inline constexpr std::uint32_t QVEL_DER_WRAP_TAG = 0;
inline constexpr std::uint32_t QVEL_DER_MESSAGE_TAG = 0;
inline constexpr std::uint32_t QVEL_DER_HEADER_TAG = 1;
inline constexpr std::uint32_t QVEL_DER_MAC_TAG = 2;
inline constexpr std::uint32_t QVEL_DER_AUTHTAG_TAG = 3;

// Size steps: fill seqLength and return the whole element's size.
OM_uint32 qvelcrypto_ASN1_GetSize_EncodeTokenHeader(ASN1_TokenHeader_struct* pHdr, std::uint32_t tag,
                                                    std::uint64_t* pnSize);
OM_uint32 qvelcrypto_ASN1_GetSize_EncodeWrapToken(ASN1_WrapToken_struct* pToken, std::uint32_t tag,
                                                  std::uint64_t* pnSize);
// Encode steps: write at *pOffset into pOut (sized by the size step).
OM_uint32 qvelcrypto_ASN1_Encode_TokenHeader(const ASN1_TokenHeader_struct* pHdr, std::uint32_t tag,
                                             std::uint64_t* pOffset, qxgss_buffer_t pOut);
OM_uint32 qvelcrypto_ASN1_Encode_WrapToken(const ASN1_WrapToken_struct* pToken, std::uint32_t tag,
                                           std::uint64_t* pOffset, qxgss_buffer_t pOut);
// Decode steps: read the element at *pOffset, which must end within the
// first pIn->length bytes. Octet strings are copied into fresh blocks of
// the record; on failure the record keeps what it received so far.
OM_uint32 qvelcrypto_ASN1_Decode_TokenHeader(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset,
                                             ASN1_TokenHeader_struct* pHdr);
OM_uint32 qvelcrypto_ASN1_Decode_WrapToken(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset,
                                           ASN1_WrapToken_struct* pToken);
// The same walk, with the octet strings left where they lie: the record's
// buffers are views into *pIn, not to be released.
OM_uint32 qvelcrypto_ASN1_View_WrapToken(const qxgss_buffer_desc* pIn, std::uint64_t* pOffset,
                                         ASN1_WrapToken_struct* pToken);
