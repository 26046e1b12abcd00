/*
 * Runs a finite-field Diffie-Hellman agreement through OpenSSL's EVP interface and hands out
 * random bytes from its generator. The calls have a fixed order, kept as bits in iState: allocate,
 * set P and G in either order, generate the key pair, then compute the secret from the peer's
 * public key. AlgDH_GetDHKey reads a value back once its bit is set. One context serves one
 * agreement, since neither the pair nor the secret can be made twice. Nothing here locks a
 * context, so threads sharing one must serialise their calls.
 */
#include "algapi/algdh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <memory>

#include "algapi/alg_routines.h"
#include "algapi/algapi.h"

namespace {

// Written to iVersion once a context is fully built and compared at each entry point that takes
// one, so that a pointer to something else is refused before its other fields are used.
constexpr ALG_int32 kGuard = 0x65432100;
// Bits of iState, one hex digit each: 0x11 means P and G are set, 0x111 that the key pair exists
// too, 0x1111 that the secret is ready.
constexpr ALG_int32 kStateP = 0x1;
constexpr ALG_int32 kStateG = 0x10;
constexpr ALG_int32 kStateKeyPair = 0x100;
constexpr ALG_int32 kStateSecret = 0x1000;
// The private exponent's length in bits, whatever the prime's size.
constexpr int kPrivateBits = 512;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Wipes the digits before releasing them, unlike a plain BN_free.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

// One block holds the record and, right after it, the secret buffer, so
// that both are zeroed and released together.
struct stAlgDHCtx {
  BIGNUM* P;
  BIGNUM* G;
  EVP_PKEY* AlgDHCtx;  // the key pair, once generated
  BIGNUM* BN;          // the peer's public key
  // The prime's size in bytes, and so the length of the secret buffer behind the record: 256 for
  // 2048 bits.
  ALG_uint32 iDHKeySize;
  ALG_int32 iVersion;
  ALG_int32 iState;
  // Points into the record's own block, just past the record, so it must not be freed separately.
  unsigned char* pSecretKey;
};

namespace {

// Returns the context, or null with the status already set, so that a caller only has to return 0.
stAlgDHCtx* checked(AlgDHCtx ctx, ALG_uint32* pStatus) {
  if (!ctx) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_NULL);
    return nullptr;
  }
  if (ctx->iVersion != kGuard) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_GUARD);
    return nullptr;
  }
  return ctx;
}

// Allocation and release both size the block here, which keeps the final wipe covering the secret
// as well as the record.
size_t blockSize(ALG_uint32 keySize) { return sizeof(stAlgDHCtx) + keySize; }

// A DH key object of P and G, and the public key when one is given.
Pkey makeKey(const stAlgDHCtx& dh, const BIGNUM* pPublic, int selection) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The exponent is kept shorter than the prime: a 2048-bit P gives 512 bits, a 512-bit P gives
  // 511.
  const int privBits = std::min(kPrivateBits, BN_num_bits(dh.P) - 1);
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, dh.P) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, dh.G) != 1 ||
      OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, privBits) != 1 ||
      (pPublic && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pPublic) != 1))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1) return nullptr;
  EVP_PKEY* pKey = nullptr;
  // The selection decides what is taken from params: the domain parameters alone for generation,
  // or the parameters with the public key for the peer.
  if (EVP_PKEY_fromdata(pctx.get(), &pKey, selection, params.get()) != 1) return nullptr;
  return Pkey(pKey);
}

// Because pPub starts as null, OpenSSL allocates the number, and the returned Bn owns it. Null
// means the value could not be read.
Bn publicKey(const EVP_PKEY* pKey) {
  BIGNUM* pPub = nullptr;
  if (EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, &pPub) != 1) return nullptr;
  return Bn(pPub);
}

}  // namespace

AlgDHCtx AlgDH_Allocate(ALG_uint32 primeBits, ALG_uint32* pStatus) {
  if (primeBits != 512 && primeBits != 640 && primeBits != 1024 && primeBits != 2048) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_SIZE);
    return nullptr;
  }
  const ALG_uint32 keySize = primeBits / 8;
  auto* pBlock = static_cast<unsigned char*>(OPENSSL_zalloc(blockSize(keySize)));
  if (!pBlock) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_NO_MEMORY);
    return nullptr;
  }
  // The record is constructed over the start of the block; the secret buffer behind it keeps the
  // zeros from OPENSSL_zalloc, which AlgDH_ComputeKey relies on when the secret comes out short.
  auto* pDh = new (pBlock) stAlgDHCtx{};
  pDh->pSecretKey = pBlock + sizeof(stAlgDHCtx);
  pDh->P = BN_new();
  pDh->G = BN_new();
  pDh->BN = BN_new();
  // BN_free accepts null, so one path cleans up whichever of the three allocations failed.
  if (!pDh->P || !pDh->G || !pDh->BN) {
    BN_free(pDh->P);
    BN_free(pDh->G);
    BN_free(pDh->BN);
    OPENSSL_clear_free(pBlock, blockSize(keySize));
    alg_INT_SetStatus(pStatus, ALG_E_DH_NO_MEMORY);
    return nullptr;
  }
  pDh->iDHKeySize = keySize;
  pDh->iVersion = kGuard;
  pDh->iState = 0;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return pDh;
}

// Sets P or G from big-endian bytes. Both are locked once a key pair exists, because the pair was
// generated from them; until then either may be set again.
ALG_int32 AlgDH_SetDHKey(AlgDHCtx ctx, ALG_uint32 keyNumber, const unsigned char* pKey, ALG_uint32 keyLength,
                         ALG_uint32* pStatus) {
  stAlgDHCtx* pDh = checked(ctx, pStatus);
  if (!pDh) return 0;
  ALG_uint32 code = ALG_SUCCESS;
  if (!pKey)
    code = ALG_E_DH_PARAMETER;
  else if (keyLength != pDh->iDHKeySize)
    code = ALG_E_DH_SIZE;
  else if (pDh->iState & kStateKeyPair)
    code = ALG_E_DH_PG_LOCKED;
  else if (keyNumber == ALG_DH_KEY_G)
    code = BN_bin2bn(pKey, static_cast<int>(keyLength), pDh->G) ? ALG_SUCCESS : ALG_E_DH_SET_G;
  else if (keyNumber == ALG_DH_KEY_P)
    code = BN_bin2bn(pKey, static_cast<int>(keyLength), pDh->P) ? ALG_SUCCESS : ALG_E_DH_SET_P;
  else
    code = ALG_E_DH_KEY_NUMBER;
  if (code != ALG_SUCCESS) {
    alg_INT_SetStatus(pStatus, code);
    return 0;
  }
  // The bit is set only after the number was stored, so a refused call leaves iState as it was.
  pDh->iState |= keyNumber == ALG_DH_KEY_P ? kStateP : kStateG;
  pDh->iState &= ~(kStateKeyPair | kStateSecret);
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AlgDH_GenerateKey(AlgDHCtx ctx, ALG_uint32* pStatus) {
  stAlgDHCtx* pDh = checked(ctx, pStatus);
  if (!pDh) return 0;
  // Masking three bits and comparing with two tests both rules at once: P and G must be present
  // and the pair absent. A state of 0x01 fails for want of G, and 0x111 fails because a pair
  // exists.
  if ((pDh->iState & (kStateP | kStateG | kStateKeyPair)) != (kStateP | kStateG)) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_ORDER);
    return 0;
  }
  Pkey params = makeKey(*pDh, nullptr, EVP_PKEY_KEY_PARAMETERS);
  PkeyCtx gen(params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr) : nullptr);
  // The generator takes P and G from the parameters but not their private
  // length, which it must be given again: without it the exponent is as
  // long as P, and a 2048-bit agreement costs four times the work.
  int privBits = std::min(kPrivateBits, BN_num_bits(pDh->P) - 1);
  const OSSL_PARAM aGenParams[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &privBits),
                                   OSSL_PARAM_construct_end()};
  EVP_PKEY* pPair = nullptr;
  // The order matters: the private length can only be set on a context already initialised for
  // generation. A failed makeKey shows up here as a null gen.
  if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_CTX_set_params(gen.get(), aGenParams) != 1 ||
      EVP_PKEY_generate(gen.get(), &pPair) != 1) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_GENERATE);
    return 0;
  }
  Pkey pair(pPair);
  Bn pub = publicKey(pair.get());
  if (!pub) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_GENERATE);
    return 0;
  }
  // AlgDH_GetDHKey exports the public key into exactly iDHKeySize bytes, so a longer one is
  // refused before the pair is kept.
  if (static_cast<ALG_uint32>(BN_num_bytes(pub.get())) > pDh->iDHKeySize) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_BUFFER);
    return 0;
  }
  EVP_PKEY_free(pDh->AlgDHCtx);
  // Ownership moves to the record only after the checks have passed; on the earlier returns the
  // pair is released by its holder.
  pDh->AlgDHCtx = pair.release();
  pDh->iState |= kStateKeyPair;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

// On entry *pLength is the room in pOut, on success the prime's size. The room is tested before
// the key number, and a refused request leaves both untouched.
ALG_int32 AlgDH_GetDHKey(AlgDHCtx ctx, ALG_uint32 keyNumber, unsigned char* pOut, ALG_uint32* pLength,
                         ALG_uint32* pStatus) {
  stAlgDHCtx* pDh = checked(ctx, pStatus);
  if (!pDh) return 0;
  const ALG_uint32 keySize = pDh->iDHKeySize;
  ALG_uint32 code = ALG_SUCCESS;
  if (!pOut || !pLength)
    code = ALG_E_DH_PARAMETER;
  else if (*pLength < keySize)
    code = ALG_E_DH_BUFFER;
  else if (keyNumber == ALG_DH_KEY_P && !(pDh->iState & kStateP))
    code = ALG_E_DH_NO_P;
  else if (keyNumber == ALG_DH_KEY_G && !(pDh->iState & kStateG))
    code = ALG_E_DH_NO_G;
  else if (keyNumber == ALG_DH_KEY_PUBLIC && !(pDh->iState & kStateKeyPair))
    code = ALG_E_DH_NO_PUBLIC;
  else if (keyNumber == ALG_DH_KEY_SECRET && !(pDh->iState & kStateSecret))
    code = ALG_E_DH_NO_SECRET;
  else if (keyNumber < ALG_DH_KEY_P || keyNumber > ALG_DH_KEY_SECRET)
    code = ALG_E_DH_KEY_NUMBER;
  if (code != ALG_SUCCESS) {
    alg_INT_SetStatus(pStatus, code);
    return 0;
  }
  OPENSSL_cleanse(pOut, keySize);
  if (keyNumber == ALG_DH_KEY_SECRET) {
    // The secret is copied as it lies in the buffer, left-aligned. If a 256-byte agreement has one
    // leading zero byte, bytes 0 to 254 hold the value and byte 255 is zero, whereas P, G and the
    // public key are padded in front.
    std::memcpy(pOut, pDh->pSecretKey, keySize);
  } else {
    Bn pub;
    const BIGNUM* pValue = keyNumber == ALG_DH_KEY_P ? pDh->P : pDh->G;
    if (keyNumber == ALG_DH_KEY_PUBLIC) {
      pub = publicKey(pDh->AlgDHCtx);
      pValue = pub.get();
    }
    // Right-aligned: a shorter number gets leading zero bytes.
    if (!pValue || BN_bn2binpad(pValue, pOut, static_cast<int>(keySize)) < 0) {
      alg_INT_SetStatus(pStatus, ALG_E_DH_BUFFER);
      return 0;
    }
  }
  *pLength = keySize;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AlgDH_ComputeKey(AlgDHCtx ctx, const unsigned char* pPeerKey, ALG_uint32 peerKeyLength,
                           ALG_uint32* pStatus) {
  if (!ctx || ctx->iVersion != kGuard) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_NULL);
    return 0;
  }
  stAlgDHCtx* pDh = ctx;
  // Requires the pair and refuses a second secret: 0x111 passes, 0x11 and 0x1111 do not.
  if ((pDh->iState & (kStateKeyPair | kStateSecret)) != kStateKeyPair) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_ORDER);
    return 0;
  }
  // The peer's key is read as exactly the prime's size: anything else is
  // refused before a byte of it is read.
  if (!pPeerKey) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_PARAMETER);
    return 0;
  }
  if (peerKeyLength != pDh->iDHKeySize) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_SIZE);
    return 0;
  }
  if (!BN_bin2bn(pPeerKey, static_cast<int>(pDh->iDHKeySize), pDh->BN)) {
    alg_INT_SetStatus(pStatus, ALG_E_DH_COMPUTE);
    return 0;
  }
  Pkey peer = makeKey(*pDh, pDh->BN, EVP_PKEY_PUBLIC_KEY);
  PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, pDh->AlgDHCtx, nullptr));
  // In: the room in the buffer. Out: the bytes written, which are not kept because callers get the
  // whole zero-filled buffer.
  size_t nSecret = pDh->iDHKeySize;
  // The agreed value without leading zero bytes, from the first byte of
  // the (zeroed) secret buffer: both peers cut their keys from it.
  if (!peer || !derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(derive.get(), 0) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), pDh->pSecretKey, &nSecret) != 1) {
    // Restores the zeros a partial derivation may have overwritten. The secret bit stays clear, so
    // the call may be repeated with another peer key.
    OPENSSL_cleanse(pDh->pSecretKey, pDh->iDHKeySize);
    alg_INT_SetStatus(pStatus, ALG_E_DH_COMPUTE);
    return 0;
  }
  pDh->iState |= kStateSecret;
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AlgDH_Free(AlgDHCtx ctx, ALG_uint32* pStatus) {
  stAlgDHCtx* pDh = checked(ctx, pStatus);
  if (!pDh) return 0;
  BN_clear_free(pDh->BN);
  BN_free(pDh->P);
  BN_free(pDh->G);
  EVP_PKEY_free(pDh->AlgDHCtx);
  // Taken before the destructor runs, since the size is stored in the record itself.
  const size_t n = blockSize(pDh->iDHKeySize);
  pDh->~stAlgDHCtx();
  OPENSSL_clear_free(pDh, n);
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}

ALG_int32 AlgPRNG_Generate(unsigned char* pOut, ALG_uint32 count, ALG_uint32* pStatus) {
  if (!alg_INT_IsReady()) {
    alg_INT_SetStatus(pStatus, ALG_E_NOT_INITIALIZED);
    return 0;
  }
  if (!pOut && count) {
    alg_INT_SetStatus(pStatus, ALG_E_PARAMETER);
    return 0;
  }
  // libcrypto's generator counts in int.
  for (ALG_uint32 done = 0; done < count;) {
    // A count of 3000000000 is served as 2147483647 bytes and then 852516353. A count of 0 skips
    // the loop and succeeds, even with a null pOut. If a later round fails, the earlier bytes stay
    // in pOut.
    const ALG_uint32 n = std::min<ALG_uint32>(count - done, INT_MAX);
    if (RAND_bytes(pOut + done, static_cast<int>(n)) != 1) {
      alg_INT_SetStatus(pStatus, ALG_E_PRNG);
      return 0;
    }
    done += n;
  }
  alg_INT_SetStatus(pStatus, ALG_SUCCESS);
  return 1;
}
