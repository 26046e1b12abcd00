// Glue the QX2, LDAP and JWT mechanisms share around the protection layer:
// sealing one message into a wrap token, and the look-up and hand-out of a
// minor code's text for the status display slot.
#pragma once

#include <span>

#include "qvel/qvelcrypto.h"
#include "qxgss/gsspapi.h"

// Seals pInput under pSecCtx with the header the mechanism built: a DER
// wrap token when fDer, else a legacy token whose trailer is the header.
// Returns the major status; *pMinor gets the mapper's image of the layer's
// status. On failure *pOutput is released.
OM_uint32 qvel_mech_seal_f(qvel_status_mapper_f mapper, OM_uint32* pMinor, QvelSecCtx_t pSecCtx, bool fDer,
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
