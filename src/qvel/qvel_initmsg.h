// The 64-byte init message that a side's first QX2-family context token
// carries behind its 16-byte header; QX2 and LDAP lay it out alike. Every
// integer is big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvel/qveltoken.h"

inline constexpr std::size_t QX2_HDR_LENGTH = QX2_TOKEN_HDR_LEN;
inline constexpr std::size_t QX2_INITMSG_LENGTH = 64;
inline constexpr std::size_t QX2_FIRST_TOKEN_FIXED = QX2_HDR_LENGTH + QX2_INITMSG_LENGTH;

struct InitMsg_struct {
  std::uint8_t MethodVersion[4];
  std::uint32_t cbPKeyLength;
  std::uint32_t cbGKeyLength;
  std::uint32_t cbPublicKey;
  std::uint32_t fVerifyDHKey;
  std::uint32_t cbParcelLength;
  std::uint32_t cbEncryptedLogdata;
  std::uint8_t ResForExp[36];
};

// Writes the init message big-endian into 64 bytes.
void QX2_INT_PutInitMsg(const InitMsg_struct& msg, unsigned char* pOut);
// Reads 64 big-endian bytes into host order.
void QX2_INT_GetInitMsg(const unsigned char* pIn, InitMsg_struct* pMsg);
// Copies an init message as it lies, without changing its byte order.
void QX2_INT_ExtractInitMsg(const unsigned char* pIn, InitMsg_struct* pMsg);
