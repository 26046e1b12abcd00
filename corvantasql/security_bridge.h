// The session's seam to the security bridge: the calls that the session
// code makes into it, behind an interface that the bridge implements. The
// bridge installs its implementation once per process; until one is
// installed the session runs without one (see getSecurityBridge).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

// The bridge's per-session record of a security context. The session holds
// it through corvantaConnection::m_pSecurity and only ever passes the
// address of that field; the bridge makes, renews and frees the record.
struct security_struct;

namespace corvantasql {

// A buffer passed to or returned by the bridge: its length and bytes.
struct qxgss_buffer_desc_struct {
  size_t length = 0;
  void* value = nullptr;
};

class securityBridge {
 public:
  virtual ~securityBridge() = default;

  // Hands one logon-mechanism parcel of the gateway (flavor 167, from its
  // header on) to the bridge. While *ppSecurity is empty the bridge first
  // makes the session's record there. A mechanism that the client has too
  // joins the record's list of common mechanisms, with the gateway's
  // default marks. Returns 0 on success (also for a parcel that is not
  // recognised or a mechanism the client lacks); otherwise a major status,
  // with the minor status stored in *puMinorStatus. uLogMask is the
  // session's "log" mask (bit 0 TRACE, bit 1 DEBUG).
  virtual uint32_t gss_append_common_mechs_list(security_struct** ppSecurity, uint64_t uLogMask,
                                                uint32_t* puMinorStatus, plat::ByteView abParcel) = 0;

  // Message protection on the legacy port. The defaults answer 1201 (no
  // security context), as a bridge without protection would.
  //
  // Protects the bytes of `input` (the caller's copy) with the session's
  // security context: nConfidentialityDesired 1 asks for confidentiality,
  // uQOP is the protection level. On 0 the token is in `output`, in memory
  // of the bridge that the caller hands back with do_gss_release_buffer,
  // and *pnConfidentialityApplied says whether it is confidential.
  virtual uint32_t kovasso_gss_wrap(security_struct** ppSecurity, uint32_t* puMinorStatus, int nConfidentialityDesired,
                                    uint32_t uQOP, qxgss_buffer_desc_struct* pInput, int* pnConfidentialityApplied,
                                    qxgss_buffer_desc_struct* pOutput);
  // The reverse: the clear bytes of the token in `input` go to `output`.
  virtual uint32_t kovasso_gss_unwrap(security_struct** ppSecurity, uint32_t* puMinorStatus,
                                      qxgss_buffer_desc_struct* pInput, qxgss_buffer_desc_struct* pOutput,
                                      int* pnConfidentialityApplied, uint32_t* puQOPApplied);
  // Frees a buffer that the bridge handed out and empties the descriptor.
  virtual uint32_t do_gss_release_buffer(uint32_t* puMinorStatus, qxgss_buffer_desc_struct* pBuffer);
};

// The installed bridge, or nullptr while none is installed.
securityBridge* getSecurityBridge();

// Installs a bridge for the whole process and returns the one it replaces.
// The bridge is not owned here and must outlive every session that uses it;
// install it before sessions are opened.
securityBridge* setSecurityBridge(securityBridge* pBridge);

}  // namespace corvantasql
