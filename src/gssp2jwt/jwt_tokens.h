// The JWT context tokens and the payload that carries the JSON Web Token,
// all DER of the PRIVATE class with implicit tags, built and read through
// the library's ASN.1 handle codec:
//
//   ClientInfoToken  [0] { header [0], cipher-suites parcel [1] }
//   ServerInfoToken  [1] { header [0], key exchange [1], QOP parcel [2] }
//   EncryptedJwt     [2] { header [0], key exchange [1], wrapped payload [2] }
//   payload          [0] { token [0], extra logon data [1] (optional) }
//   header           [0] { version [0], msgType [1], clientOrServer [2],
//                          byte-reversed capability word [3], request flags [4] }
//   key exchange     [1] { type [0], DH [1] { P [0], G [1], public key [2] } }
//
// Every byte string a structure holds is a malloc block it owns; the
// release functions give them back (a decoded structure also on failure).
#pragma once

#include <cstdint>

#include "qxgss/gsspapi.h"
#include "qxgss/gsspmechprops.h"
#include "qxgss/gsspqop.h"

enum KeyExchangeType : std::uint8_t {
  DIFFIE_HELLMAN = 0,
  ELLIPTICAL_CURVE_DH = 1,
};

struct TokenHeaderDescStruct {
  std::uint8_t version;
  std::uint8_t msgType;
  std::uint8_t clientOrServer;  // 0 client, 1 server
  std::uint32_t capabilities;
  std::uint8_t requestFlags;
};
using TokenHeader_desc = TokenHeaderDescStruct;

struct DHParamsDescStruct {
  gssp_keystring_desc P;
  gssp_keystring_desc G;
  gssp_keystring_desc PeerPublicKey;
};

struct KeyExchageParamsDescStruct {
  std::uint8_t KeyExchangeType;
  DHParamsDescStruct DHParams;  // type 0 only
};

struct ClientInfoTokenDescStruct {
  TokenHeader_desc TokenHeader;
  qxgss_buffer_desc CipherSuite;
};

struct ServerInfoTokenDescStruct {
  TokenHeader_desc TokenHeader;
  KeyExchageParamsDescStruct KeyExchangeParams;
  gssp_qop_parcel_desc QOPParcel;
};

struct EncryptedJwtTokenDescStruct {
  TokenHeader_desc TokenHeader;
  KeyExchageParamsDescStruct KeyExchangeParams;
  qxgss_buffer_desc EncryptedPayload;
};

// The header values the client sends.
inline constexpr std::uint32_t JWT_CLIENT_INFO_CAPABILITIES = 0x15;
inline constexpr std::uint32_t JWT_ENCRYPTED_JWT_CAPABILITIES = 0x01;

// Encoders: GSS_S_COMPLETE with the codec's success code, or
// GSS_S_FAILURE; the out buffer is a new block for the caller, left empty
// on failure.
OM_uint32 Jwt_EncodeClientInfoToken(OM_uint32* pMinor, const ClientInfoTokenDescStruct& token, qxgss_buffer_t pOut);
OM_uint32 Jwt_EncodeEncryptedJwt(OM_uint32* pMinor, const EncryptedJwtTokenDescStruct& token, qxgss_buffer_t pOut);
OM_uint32 JWT_EncodeEncryptedPayload(OM_uint32* pMinor, const qxgss_buffer_desc* pToken,
                                     const qxgss_buffer_desc* pExtLogData, qxgss_buffer_t pOut);

// Decoder of the one token the server sends. Whatever it already put into
// *pOut stays there for JWT_INT_FreeServerInfoToken, also on failure.
OM_uint32 Jwt_DecodeServerInfoToken(OM_uint32* pMinor, const qxgss_buffer_desc* pIn, ServerInfoTokenDescStruct* pOut);

// Preparers: the token takes over the bytes it is given.
void JWT_INT_PrepareClientInfoToken(qxgss_buffer_desc* pCipherSuites, std::uint8_t requestFlags,
                                    ClientInfoTokenDescStruct* pOut);
void JWT_INT_PrepareEncryptedJwtToken(qxgss_buffer_desc* pEncryptedPayload, std::uint8_t requestFlags,
                                      KeyExchageParamsDescStruct* pParams, EncryptedJwtTokenDescStruct* pOut);

// Releasers; a null structure is accepted.
void JWT_INT_FreeClientInfoToken(ClientInfoTokenDescStruct* p);
void JWT_INT_FreeServerInfoToken(ServerInfoTokenDescStruct* p);
void JWT_INT_FreeEncryptedJWTToken(EncryptedJwtTokenDescStruct* p);
void JWT_INT_FreeKeyExchangeParams(KeyExchageParamsDescStruct* p);
