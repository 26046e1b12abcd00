// The JWT credential and security context, the module state that the
// configuration writes, and the internal steps of context establishment
// that the protection slots and the tests share.
#pragma once

#include <cstdint>

#include "algapi/algapi.h"
#include "algapi/algdh.h"
#include "gssp2jwt/jwt.h"
#include "gssp2jwt/jwt_tokens.h"
#include "qvel/qvel_cred.h"
#include "qvel/qvel_mech_common.h"
#include "qvel/qvelcrypto.h"
#include "qxgss/gsspapi.h"
#include "qxgss/gsspcache.h"
#include "qxgss/gsspmechprops.h"

// The credential: the base part, and the token enciphered under the
// library's per-process key. It is deciphered only for the moment the
// encrypted payload is built.
struct Jwt_cred_id_int_desc_struct {
  qxgss_cred_id_int_desc CredAddOn;
  std::uint8_t isImported;
  qxgss_buffer_desc CredToken;
  qxgss_buffer_desc ExtLogData;  // never filled by this library
};
using Jwt_cred_id_int_t = Jwt_cred_id_int_desc_struct*;

enum JwtCtxState : std::uint32_t {
  JWT_CTX_NEW = 0,
  JWT_CTX_CLIENT_INFO_SENT = 1,
  JWT_CTX_COMPLETE = 3,
};

inline constexpr int JWT_QOP_COUNT = 4;

// One security context: a zeroed heap block. The fields after
// keyExchnageType belong to the acceptor's side; this client never sets
// them, but deletion releases whatever is there.
struct JwtSecCtxDescStruct {
  qxgss_name_t pSrcName;
  qxgss_name_t pTargetName;
  std::uint8_t ClientOrServer;  // 0 initiator
  std::uint8_t PeerLibraryType;
  qxgss_OID pMechOid;
  AlgDHCtx pAlgDHCtx;
  AlgCtx pAlgCtx[JWT_QOP_COUNT];
  AlgQOPEx* pAlgQopEx;
  std::uint32_t algQopCount;
  std::uint32_t cbSharedKeySize;
  std::uint32_t fProtReady;
  JwtCtxState fCompletionStatus;
  std::uint32_t peerCapabilities;
  std::uint64_t mySeqNum;
  std::uint64_t peerSeqNum;
  std::uint32_t fReplay;    // configured replay detection
  std::uint32_t fSequence;  // configured out-of-sequence detection
  QvelSecCtx_t pQvelSecCtx[JWT_QOP_COUNT];
  qxgss_buffer_desc UserProperties;
  KeyExchangeType keyExchnageType;
  gssp_keystring_desc PeerPublicKey;
  qxgss_buffer_desc CredTokenCopy;
  qxgss_buffer_desc ExtLogDataCopy;
  void* pTokenValidationCtx;
  gssp_cache_handle_t hConfigCache;
  gssp_cache_data_t pConfigCacheEntry;
  qxgss_buffer_desc ExchangedCredToken;
  char* pszDbUserName;
  std::uint8_t fDelegation;
};
using JwtSecCtx_int_t = JwtSecCtxDescStruct*;
namespace jwt_int {
inline JwtSecCtx_int_t asCtx(qxgss_ctx_id_t h) { return reinterpret_cast<JwtSecCtx_int_t>(h); }
}  // namespace jwt_int

// Module state, written only while the library configures itself.
extern qxgss_OID jwt_oid;
extern gssp_mechprops_t jwt_mechprops;

inline constexpr auto jwt_result = qvel_mech_result;

// The capability word the qvel states are made with: the server's word
// with the V3-header and DER-wrap bits forced on, as this mechanism sends
// and accepts only V3 headers and DER wrap tokens (never the legacy
// trailer forms, which carry no authentication tag and whose MIC is an
// unkeyed digest).
std::uint32_t JWT_INT_QvelCapabilities(std::uint32_t peerCapabilities);

// Steps of the second call of context establishment (jwt_keys.cpp).
OM_uint32 JWT_INT_SetSecCtx(const qxgss_name_desc_struct* pSrcName, const qxgss_name_desc_struct* pTargetName,
                            std::uint8_t ClientOrServer, std::uint8_t PeerLibraryType, qxgss_OID pMechOid,
                            const TokenHeader_desc& hdr, const KeyExchageParamsDescStruct& params,
                            JwtSecCtx_int_t pCtx, OM_uint32* pMinor);
OM_uint32 JWT_INT_SetDHCtx(JwtSecCtx_int_t pCtx, const DHParamsDescStruct& dh, OM_uint32* pMinor);
OM_uint32 JWT_INT_UpdatePeerPublicKey(JwtSecCtx_int_t pCtx, const KeyExchageParamsDescStruct& params,
                                      OM_uint32* pMinor);
OM_uint32 JWT_INT_ComputeSharedSecret(JwtSecCtx_int_t pCtx, qxgss_buffer_t pSharedKey, OM_uint32* pMinor);
OM_uint32 JWT_INT_SetAlgCtx(JwtSecCtx_int_t pCtx, const qxgss_buffer_desc& sharedKey, OM_uint32* pMinor);
OM_uint32 JWT_INT_SetQvelSecCtx(JwtSecCtx_int_t pCtx, const qxgss_buffer_desc& sharedKey, OM_uint32* pMinor);
OM_uint32 JWT_INT_GetMypublicKey(JwtSecCtx_int_t pCtx, KeyExchageParamsDescStruct* pParams, OM_uint32* pMinor);
OM_uint32 JWT_INT_EncryptPayload(JwtSecCtx_int_t pCtx, const qxgss_buffer_desc* pToken,
                                 const qxgss_buffer_desc* pExtLogData, qxgss_buffer_t pEncrypted, OM_uint32* pMinor);
// The key slice of QOP i inside a shared secret of cbSecret bytes; false
// when a key size is unusable or the slice would run past the secret.
bool JWT_INT_KeySlice(const JwtSecCtxDescStruct& ctx, int i, std::uint32_t cbSecret, std::uint32_t* pOffset,
                      std::uint32_t* pLength);
void JWT_INT_ClientReturns(JwtSecCtx_int_t pCtx, OM_uint32 minor, OM_uint32* ret_flags, OM_uint32* time_rec);
