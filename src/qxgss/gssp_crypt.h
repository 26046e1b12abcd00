// Protection of the secrets that credentials keep in memory: enciphered
// under a key made at random once per process (AES-128, OFB with PKCS5
// padding) and deciphered only while in use. Each enciphered buffer
// carries its own random IV in front, so no two share a keystream. The
// key never leaves the algorithm context; enciphered buffers mean nothing
// to another process.
#pragma once

#include "qxgss/qxgss_buffer.h"
#include "qxgss/qxgss_status.h"

// The random IV in front of every enciphered buffer.
inline constexpr unsigned GSSP_CRYPT_IV_LENGTH = 16;

// Makes the process's protection context once; later calls succeed.
OM_uint32 gssp_crypt_init(OM_uint32* pMinorStatus);
// Enciphers the source into new memory (from malloc) in the destination.
OM_uint32 gssp_encrypt_buffer(OM_uint32* pMinorStatus, qxgss_buffer_t pSource, qxgss_buffer_t pDestination);
// Deciphers what gssp_encrypt_buffer made into new memory in the
// destination; the caller zeroes it before releasing it.
OM_uint32 gssp_decrypt_buffer(OM_uint32* pMinorStatus, qxgss_buffer_t pSource, qxgss_buffer_t pDestination);
