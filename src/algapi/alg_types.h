// Records of the algorithm layer: the algorithm choice (AlgQOP), the
// cipher and digest requests, the cipher-suite rows, and the minor status
// codes of facility 4. Every operation returns 1 or 0 and stores one of
// these codes through a last status pointer that may be null.
#pragma once

#include <cstdint>

using ALG_int32 = std::int32_t;
using ALG_uint32 = std::uint32_t;

// Algorithm numbers, as the configuration image and the QOP parcels carry
// them.
inline constexpr ALG_uint32 ALG_CIPHER_AES = 2;
// Ciphers, digests and key exchange share one number sequence, so a digest number is never also
// the cipher's number.
inline constexpr ALG_uint32 ALG_DIGEST_SHA1 = 4;
inline constexpr ALG_uint32 ALG_KEYEXCH_DH = 5;
inline constexpr ALG_uint32 ALG_DIGEST_SHA256 = 6;
inline constexpr ALG_uint32 ALG_DIGEST_SHA512 = 7;

// Modes run from 1 to 9 and index the table of fetched ciphers directly; 0 is not a mode. A new
// mode needs that table and the range checks extended together.
inline constexpr ALG_uint32 ALG_MODE_CBC = 1;
inline constexpr ALG_uint32 ALG_MODE_CFB = 2;
inline constexpr ALG_uint32 ALG_MODE_ECB = 3;
inline constexpr ALG_uint32 ALG_MODE_OFB = 4;
// GCM, AEADGCM and GCM96 all run AES-GCM. The first two use a 16-byte IV and GCM96 a 12-byte one,
// so their output is not interchangeable with that of GCM96.
inline constexpr ALG_uint32 ALG_MODE_GCM = 5;
inline constexpr ALG_uint32 ALG_MODE_CCM = 6;
// CTR gets neither padding nor a tag: its output is as long as its input.
inline constexpr ALG_uint32 ALG_MODE_CTR = 7;
inline constexpr ALG_uint32 ALG_MODE_AEADGCM = 8;
inline constexpr ALG_uint32 ALG_MODE_GCM96 = 9;

// The AES code consults the padding only for CFB and OFB. CBC and ECB are padded whatever it says,
// and the other modes never are.
inline constexpr ALG_uint32 ALG_PADDING_NONE = 0;
inline constexpr ALG_uint32 ALG_PADDING_PKCS5 = 4;

struct AlgQOP {
  ALG_uint32 iVersion;
  ALG_uint32 iCipher;
  ALG_uint32 iDigest;
  // In bits for AES: 128, 192 or 256. It must equal the size the context was keyed with.
  ALG_uint32 iKeySize;
  ALG_uint32 iMode;
  ALG_uint32 iPadding;
  ALG_uint32 iReserved;
  ALG_uint32 iCustom;
};

// The negotiated protection level: produced by the QOP parcel, used by
// the mechanisms.
struct AlgQOPEx {
  AlgQOP legacyQOP;
  ALG_uint32 iMechQOP;
  ALG_uint32 iKeyExchAlg;
  ALG_uint32 iPKeySize;
};

// The same buffers as AlgCipherIV without IV and tag. The AES routines take AlgCipherIV, and the
// two layouts part after QOP.
struct AlgCipher {
  unsigned char* PlainData;
  ALG_uint32 PlainDataLen;
  ALG_uint32 PlainDataBufferLength;
  unsigned char* CipherData;
  ALG_uint32 CipherDataLen;
  ALG_uint32 CipherDataBufferLength;
  AlgQOP QOP;
};

// On encryption in the tagged modes (GCM, CCM, AEADGCM, GCM96) the layer
// stores a 16-byte tag from malloc in AuthTag, which the caller frees; on
// decryption the caller supplies it.
struct AlgCipherIV {
  unsigned char* PlainData;
  // Input when encrypting and output when decrypting; CipherDataLen is the reverse. The
  // BufferLength fields give capacity and are only read by the AES routines.
  ALG_uint32 PlainDataLen;
  ALG_uint32 PlainDataBufferLength;
  unsigned char* CipherData;
  ALG_uint32 CipherDataLen;
  ALG_uint32 CipherDataBufferLength;
  AlgQOP QOP;
  unsigned char* IVData;
  // Any length is accepted: the IV is folded into one 16-byte block, and length 0 with a null
  // pointer gives a block of zeros.
  ALG_uint32 IVLength;
  unsigned char* AuthTag;
  // Must be exactly 16 when decrypting in a tagged mode; encryption sets it to 16.
  ALG_uint32 AuthTagLength;
};

// Capacity and actual length of the digest are separate fields, as with the cipher buffers.
struct AlgDigest {
  unsigned char* Data;
  ALG_uint32 DataLength;
  unsigned char* Digest;
  ALG_uint32 DigestBufferLength;
  ALG_uint32 DigestLength;
  AlgQOP QOP;
};

struct AlgCipherSuites {
  ALG_uint32 AlgorithmType;
  ALG_uint32 AlgorithmValue;
  ALG_uint32 PropertyType;
  ALG_uint32 PropertyValue;
};

// Lets routines report a status without testing for null at every exit.
inline void alg_INT_SetStatus(ALG_uint32* pStatus, ALG_uint32 code) {
  if (pStatus) *pStatus = code;
}

// Minor statuses of the layer (facility 4).
inline constexpr ALG_uint32 ALG_SUCCESS = 0x240000c8u;
// These two have the top byte 0x24 of ALG_SUCCESS, while the other failures have 0xe4. Compare
// with ALG_SUCCESS instead of testing the high bits.
inline constexpr ALG_uint32 ALG_E_LOCK = 0x24000129u;
inline constexpr ALG_uint32 ALG_E_UNLOCK = 0x2400012Au;
inline constexpr ALG_uint32 ALG_E_NOT_INITIALIZED = 0xe40000c9u;
inline constexpr ALG_uint32 ALG_E_NO_CONTEXT = 0xe40000cau;
inline constexpr ALG_uint32 ALG_E_NOT_LOADED = 0xe40000cbu;
inline constexpr ALG_uint32 ALG_E_PARAMETER = 0xe40000ccu;
// The AES code returns this when the tag cannot be allocated; a failed context allocation gives
// ALG_E_AES_NO_MEMORY instead.
inline constexpr ALG_uint32 ALG_E_NO_MEMORY = 0xe40000cdu;
inline constexpr ALG_uint32 ALG_E_MUTEX = 0xe40000ceu;
inline constexpr ALG_uint32 ALG_E_JWT_NOT_IMPLEMENTED = 0xe400014eu;

// Diffie-Hellman and random bytes.
inline constexpr ALG_uint32 ALG_E_PRNG = 0xe40000d1u;
inline constexpr ALG_uint32 ALG_E_DH_NULL = 0xe40000d2u;
inline constexpr ALG_uint32 ALG_E_DH_GUARD = 0xe40000d3u;
inline constexpr ALG_uint32 ALG_E_DH_SIZE = 0xe40000d4u;
inline constexpr ALG_uint32 ALG_E_DH_NO_MEMORY = 0xe40000d6u;
inline constexpr ALG_uint32 ALG_E_DH_BUFFER = 0xe40000d8u;
inline constexpr ALG_uint32 ALG_E_DH_PG_LOCKED = 0xe40000d9u;
inline constexpr ALG_uint32 ALG_E_DH_SET_P = 0xe40000dau;
inline constexpr ALG_uint32 ALG_E_DH_SET_G = 0xe40000dbu;
inline constexpr ALG_uint32 ALG_E_DH_KEY_NUMBER = 0xe40000dcu;
inline constexpr ALG_uint32 ALG_E_DH_NO_P = 0xe40000ddu;
inline constexpr ALG_uint32 ALG_E_DH_NO_G = 0xe40000deu;
inline constexpr ALG_uint32 ALG_E_DH_NO_PUBLIC = 0xe40000dfu;
inline constexpr ALG_uint32 ALG_E_DH_NO_SECRET = 0xe40000e0u;
inline constexpr ALG_uint32 ALG_E_DH_ORDER = 0xe40000e3u;
inline constexpr ALG_uint32 ALG_E_DH_GENERATE = 0xe40000e4u;
inline constexpr ALG_uint32 ALG_E_DH_COMPUTE = 0xe40000e7u;
inline constexpr ALG_uint32 ALG_E_DH_PARAMETER = 0xe40000eeu;

// AES.
inline constexpr ALG_uint32 ALG_E_AES_NO_MEMORY = 0xe4000104u;
inline constexpr ALG_uint32 ALG_E_AES_NULL = 0xe4000105u;
inline constexpr ALG_uint32 ALG_E_AES_GUARD = 0xe4000106u;
// Covers a context not yet keyed, and also libcrypto refusing the cipher, IV length or key at
// set-up.
inline constexpr ALG_uint32 ALG_E_AES_NO_KEY = 0xe4000107u;
inline constexpr ALG_uint32 ALG_E_AES_QOP = 0xe4000108u;
inline constexpr ALG_uint32 ALG_E_AES_PARAMETER = 0xe4000109u;
inline constexpr ALG_uint32 ALG_E_AES_KEY_SHORT = 0xe400010au;
inline constexpr ALG_uint32 ALG_E_AES_KEY_SIZE = 0xe400010bu;
// The key has at least 16 bytes but fewer than the QOP asks for, such as 16 bytes for a 256-bit
// key.
inline constexpr ALG_uint32 ALG_E_AES_KEY_BELOW_SIZE = 0xe400010cu;
inline constexpr ALG_uint32 ALG_E_AES_ENCRYPT_KEY = 0xe400010du;
inline constexpr ALG_uint32 ALG_E_AES_DECRYPT_KEY = 0xe400010eu;
inline constexpr ALG_uint32 ALG_E_AES_FINAL = 0xe400010fu;
inline constexpr ALG_uint32 ALG_E_AES_PADDING = 0xe4000110u;
inline constexpr ALG_uint32 ALG_E_AES_MODE = 0xe4000111u;
inline constexpr ALG_uint32 ALG_E_AES_BUFFER = 0xe4000112u;
inline constexpr ALG_uint32 ALG_E_AES_KEY_MISMATCH = 0xe4000113u;
inline constexpr ALG_uint32 ALG_E_AES_LENGTH = 0xe4000114u;
// The last byte of a padded CFB or OFB message is not a count from 1 to 16; ALG_E_AES_PAD_BYTES
// means the count was possible but the padding did not match it.
inline constexpr ALG_uint32 ALG_E_AES_PAD_VALUE = 0xe4000116u;
inline constexpr ALG_uint32 ALG_E_AES_PAD_BYTES = 0xe4000117u;
inline constexpr ALG_uint32 ALG_E_AES_TAG_CHECK = 0xe4000146u;
inline constexpr ALG_uint32 ALG_E_AES_TAG_FETCH = 0xe4000147u;
inline constexpr ALG_uint32 ALG_E_CRYPTO_CONTEXT = 0xe4000166u;

// Digests and HMACs.
inline constexpr ALG_uint32 ALG_E_SHA_NO_MEMORY = 0xe4000122u;
inline constexpr ALG_uint32 ALG_E_SHA_NULL = 0xe4000123u;
inline constexpr ALG_uint32 ALG_E_SHA_GUARD = 0xe4000124u;
inline constexpr ALG_uint32 ALG_E_SHA_QOP = 0xe4000125u;
inline constexpr ALG_uint32 ALG_E_SHA_PARAMETER = 0xe4000126u;
inline constexpr ALG_uint32 ALG_E_SHA_BUFFER = 0xe4000127u;
inline constexpr ALG_uint32 ALG_E_SHA_LENGTH = 0xe4000128u;
inline constexpr ALG_uint32 ALG_E_SHA_MISMATCH = 0xe400012bu;
inline constexpr ALG_uint32 ALG_E_HMAC_NO_KEY = 0xe4000148u;
inline constexpr ALG_uint32 ALG_E_HMAC_GENERATE = 0xe4000149u;
inline constexpr ALG_uint32 ALG_E_HMAC_VERIFY = 0xe400014au;
// These three repeat the AES key names with other values, so the status tells digest keying from
// cipher keying.
inline constexpr ALG_uint32 ALG_E_DIGEST_KEY_SHORT = 0xe400014bu;
inline constexpr ALG_uint32 ALG_E_DIGEST_KEY_SIZE = 0xe400014cu;
inline constexpr ALG_uint32 ALG_E_DIGEST_KEY_BELOW_SIZE = 0xe400014du;
