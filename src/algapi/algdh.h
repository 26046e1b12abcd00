// Finite-field Diffie-Hellman key agreement for the QX2, LDAP and JWT
// mechanisms, and the layer's random bytes. Every key value crossing this
// interface is a big-endian number of exactly the prime's size in bytes.
#pragma once

#include "algapi/alg_types.h"

struct stAlgDHCtx;
using AlgDHCtx = stAlgDHCtx*;

inline constexpr ALG_uint32 ALG_DH_KEY_P = 1;
inline constexpr ALG_uint32 ALG_DH_KEY_G = 2;
inline constexpr ALG_uint32 ALG_DH_KEY_PUBLIC = 3;
inline constexpr ALG_uint32 ALG_DH_KEY_SECRET = 4;

AlgDHCtx AlgDH_Allocate(ALG_uint32 primeBits, ALG_uint32* pStatus);
ALG_int32 AlgDH_SetDHKey(AlgDHCtx ctx, ALG_uint32 keyNumber, const unsigned char* pKey, ALG_uint32 keyLength,
                         ALG_uint32* pStatus);
ALG_int32 AlgDH_GenerateKey(AlgDHCtx ctx, ALG_uint32* pStatus);
ALG_int32 AlgDH_GetDHKey(AlgDHCtx ctx, ALG_uint32 keyNumber, unsigned char* pOut, ALG_uint32* pLength,
                         ALG_uint32* pStatus);
ALG_int32 AlgDH_ComputeKey(AlgDHCtx ctx, const unsigned char* pPeerKey, ALG_uint32 peerKeyLength,
                           ALG_uint32* pStatus);
ALG_int32 AlgDH_Free(AlgDHCtx ctx, ALG_uint32* pStatus);
