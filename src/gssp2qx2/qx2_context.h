// The QX2 credential and security context, the process-wide settings the
// configuration reads, and the internal steps that context establishment
// and message protection share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/crypto.h>

#include "algapi/algapi.h"
#include "algapi/algdh.h"
#include "gssp2qx2/qx2.h"
#include "qvel/qvel_cred.h"
#include "qvel/qvel_mech_common.h"
#include "qvel/qvel_status.h"
#include "qxgss/gsspapi.h"
#include "qxgss/gsspmechprops.h"

struct QvelSecCtxDescStruct;
using QvelSecCtx_t = QvelSecCtxDescStruct*;

enum Ctx_Status : std::uint32_t {
  CTX_NEW = 0,
  CTX_SEND_KEYS = 1,
  CTX_COMPUTE_KEY = 2,
  CTX_VERIFY_KEY = 3,
  CTX_SETUP_COMPLETE = 4,
};

inline constexpr int QX2_QOP_COUNT = 4;

// One security context: a zeroed heap block.
struct Qx2SecCtxDescStruct {
  std::uint8_t HostMethodVersion[4];
  std::uint8_t PeerMethodVersion[4];
  qxgss_name_t pSrcName;
  qxgss_name_t pTargetName;
  std::uint8_t HostMachineType;
  std::uint8_t PeerMachineType;
  std::uint8_t ClientOrServer;  // 0 initiator, 1 acceptor
  std::uint8_t PeerLibraryType;
  qxgss_OID pMechOid;
  AlgDHCtx pAlgDHCtx;
  AlgCtx pAlgCtx[QX2_QOP_COUNT];
  AlgQOP* pLegacyAlgQop;
  AlgQOPEx* pAlgQopEx;
  std::uint32_t algQopCount;
  std::uint32_t cbPKeySize;
  std::uint16_t cbKeyLength;
  std::uint32_t fVerifyDHKey;
  std::uint32_t fProtReady;
  Ctx_Status fCompletionStatus;
  std::uint32_t peerCapabilities;  // host order
  std::uint64_t mySeqNum;
  std::uint64_t peerSeqNum;
  std::uint32_t fReplay;
  std::uint32_t fSequence;
  QvelSecCtx_t pQvelSecCtx[QX2_QOP_COUNT];
  qxgss_buffer_desc UserProperties;
};
using Qx2SecCtx_int_t = Qx2SecCtxDescStruct*;
namespace qx2_int {
inline Qx2SecCtx_int_t asCtx(qxgss_ctx_id_t h) { return reinterpret_cast<Qx2SecCtx_int_t>(h); }
}  // namespace qx2_int

// Process-wide settings, written only by QX2_init and QX2_configure while
// the library configures itself, read without locks afterwards.
extern qxgss_OID pQX2Oid;
extern std::uint32_t QX2_fMechanismIgnoresQop;
extern std::uint32_t QX2_fReplayDetection;
extern std::uint32_t QX2_fOutOfSequenceDetection;

// The QX2 OID from the mechanism table (by the mechanism name "QX2").
OM_uint32 QX2_INT_GetOid(OM_uint32* pMinor, qxgss_OID* ppOid);

inline constexpr auto qx2_result = qvel_mech_result;

// Context building and keying (qx2_keys.cpp).
OM_uint32 QX2_INT_NewSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t* ppCtx);
OM_uint32 QX2_INT_SetDHCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, const unsigned char* pP, std::uint32_t cbP,
                           const unsigned char* pG, std::uint32_t cbG);
OM_uint32 QX2_INT_BuildSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, const qxgss_name_desc_struct* pSrcName,
                              const qxgss_name_desc_struct* pTargetName, std::uint8_t ClientOrServer,
                              const unsigned char* pP, std::uint32_t cbP, const unsigned char* pG, std::uint32_t cbG,
                              std::uint32_t fVerifyDHKey);
// The negotiated QOPs: four from a QOP parcel with capability 0x04,
// otherwise the mechanism's legacy QOP.
OM_uint32 QX2_INT_TakeQops(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, std::uint32_t count, AlgQOPEx* pEntries);
OM_uint32 QX2_INT_TakeLegacyQop(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx);
// Computes the shared secret from the peer's public key and keys the
// algorithm and qvel contexts from it.
OM_uint32 QX2_INT_ComputeAndSplit(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, const unsigned char* pPeerKey,
                                  std::uint32_t cbPeerKey);
OM_uint32 QX2_INT_SetAlgCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx);
OM_uint32 QX2_INT_SetQvelSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx);
// The key slice of QOP i: its offset and length in the shared secret.
bool QX2_INT_KeySlice(const Qx2SecCtxDescStruct& ctx, int i, std::uint32_t* pOffset, std::uint32_t* pLength);

// The acceptor's Diffie-Hellman parameters from the mechanism properties.
OM_uint32 QX2_INT_GetOneKey(OM_uint32* pMinor, const qxgss_OID_desc* pOid, int id, gssp_keystring_desc* pKey);
OM_uint32 QX2_INT_GetPGKeys(OM_uint32* pMinor, std::uint32_t fFourQops, gssp_keystring_desc* pP,
                            gssp_keystring_desc* pG, std::uint32_t* pfVerifyDHKey);
// The shortest prime, in bits, that the configuration lists (0 if none).
std::uint32_t QX2_INT_MinConfiguredPrimeBits();
// The bits of a big-endian number, leading zeros not counted.
std::uint32_t QX2_INT_PrimeBits(const unsigned char* p, std::size_t n);

// A zeroed output token of the given length.
OM_uint32 QX2_INT_AllocateOutputToken(OM_uint32* pMinor, qxgss_buffer_t pToken, std::size_t length);

// Context flags for the two roles' returns.
OM_uint32 QX2_INT_ContextFlags(const Qx2SecCtxDescStruct& ctx, bool fComplete);
void QX2_INT_ClientReturns(const Qx2SecCtxDescStruct* pCtx, OM_uint32 major, OM_uint32* ret_flags,
                           OM_uint32* time_rec);
void QX2_INT_ServerReturns(const Qx2SecCtxDescStruct* pCtx, OM_uint32 major, OM_uint32* ret_flags,
                           OM_uint32* time_rec);

// Token 3's body (the initiator's public key and, for secret
// verification, the wrapped secret) behind its header.
OM_uint32 QX2_INT_SendKeysToServer(OM_uint32* pMinor, Qx2SecCtx_int_t pCtx, qxgss_buffer_t output_token);

// Releases everything the context holds (qx2_ctxops.cpp).
OM_uint32 QX2_INT_FreeSecCtx(OM_uint32* pMinor, Qx2SecCtx_int_t* ppCtx);
