// Glue the QX2, LDAP and JWT mechanisms share: sealing one message into a
// wrap token, the look-up and hand-out of a minor code's text for the
// status display slot, the status-return idiom and the mechanisms' name for
// the self-zeroing buffer.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <openssl/crypto.h>

#include "platform/secret.h"
#include "qvel/qvel_status.h"
#include "qxgss/gsspapi.h"

// Only named here, so that the mechanisms' context headers can include
// this one without the protection layer's.
struct Qx2TokenHdr;
struct QvelSecCtxDescStruct;

// Seals pInput under pSecCtx with the header the mechanism built: a DER
// wrap token when fDer, else a legacy token whose trailer is the header.
// Returns the major status; *pMinor gets the mapper's image of the layer's
// status. On failure *pOutput is released.
OM_uint32 qvel_mech_seal_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtxDescStruct* pSecCtx, bool fDer,
                           const qxgss_buffer_desc* pInput, Qx2TokenHdr* pHdr, qxgss_buffer_t pOutput);

// One minor code and the text the gateway's operators know it by.
struct QvelMechMessage {
  OM_uint32 code;
  const char* text;
};

// The text of errcode in table, or "?" when the table lacks it.
const char* qvel_mech_message_text(std::span<const QvelMechMessage> table, OM_uint32 errcode);

// Hands the caller a malloc'd copy of psz (release with gssp_release_buffer).
// False when memory runs out; *pOut is then untouched.
bool qvel_mech_copy_text(const char* psz, qxgss_buffer_t pOut);

// Stores the minor status (when the pointer is given) and returns the major.
inline OM_uint32 qvel_mech_result(OM_uint32* pMinor, OM_uint32 major, OM_uint32 minor) {
  if (pMinor != nullptr) *pMinor = minor;
  return major;
}

// A copy of key material or of a logon text that zeroes itself.
using QvelSecret = plat::SecretBytes;
