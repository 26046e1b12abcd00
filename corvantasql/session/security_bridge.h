// The session's seam to the security bridge: the calls that the session
// code makes into it, behind an interface that the bridge implements. The
// session runs on the default bridge (defaultSecurityBridge) unless a
// bridge of its own is installed for the process (setSecurityBridge: the
// test harnesses' stand-in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantasql/wire/vocab.h"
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

// The security library's release, as do_gss_inquire_version_v2 reports it.
struct qxgss_version {
  uint8_t uMajor = 0;
  uint8_t uMinor = 0;
  uint8_t uMaintenance = 0;
  uint8_t uEmergency = 0;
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
  // The default hands out none: an empty descriptor is released at once,
  // any other is refused with 1201.
  virtual uint32_t do_gss_release_buffer(uint32_t* puMinorStatus, qxgss_buffer_desc_struct* pBuffer);

  // The logon. Each default reports that no security library is available
  // (KOVASSO_MECHUNAVAILABLE), except where noted; a session that does not
  // log on (logon mechanism NONE) needs none of them.
  //
  // Configures the security library once per process (a failed
  // configuration is tried again by the next call) and reports its release.
  // A message of the configuration comes back in *pMessage, released by
  // the caller with do_gss_release_buffer. The caller serialises the calls.
  // The default configures nothing and succeeds with release 0.0.0.0, so
  // that sessions which do not log on run without a library.
  virtual uint32_t do_gss_inquire_version_v2(uint64_t uLogMask, uint32_t* puMinorStatus, qxgss_version* pVersion,
                                             qxgss_buffer_desc_struct* pMessage);
  // The mechanisms the session can use, one item of uItemLength bytes each
  // (name blank-padded to 8 bytes, "D" or blank for the default, "Y" or "N"
  // for credentials generated from the logon, zeros), in *pList, released
  // with do_gss_release_buffer.
  virtual uint32_t gss_get_available_mechs(security_struct** ppSecurity, uint64_t uLogMask, uint32_t* puMinorStatus,
                                           qxgss_buffer_desc_struct* pList, size_t uItemLength);
  // Stores the mechanism name (exactly 8 bytes, blank-padded) and a copy of
  // nLogonDataLength bytes of logon data (zero-terminated as given); a copy
  // stored before is zeroed and freed first.
  virtual uint32_t gss_set_user_mech_info(security_struct** ppSecurity, uint64_t uLogMask, uint32_t* puMinorStatus,
                                          const char* pMechName8, const char* pszLogonData, size_t nLogonDataLength);
  // Selects the character set of the logon text: 0, kCharsetUTF16 or
  // kCharsetUTF8 (wire/vocab.h).
  virtual uint32_t gss_set_mech_char_set(security_struct** ppSecurity, uint32_t* puMinorStatus, uint32_t uCharSet);
  // The gateway's negotiation level (0: the gateway does not negotiate).
  virtual uint32_t gss_set_gtw_negomech_level(security_struct** ppSecurity, uint32_t uLevel);
  // Chooses the mechanism, builds the credential name from the user name,
  // password and stored logon data and the service name "CORVANTA/" plus
  // the host name, and acquires the credential. The texts are
  // zero-terminated; the lengths are in bytes. pMechList and pszDomain may
  // be null.
  virtual uint32_t gss_init(security_struct** ppSecurity, uint64_t uLogMask, uint32_t* puMinorStatus,
                            uint32_t* puMaxTokenSize, const void* pMechList, const char* pszHostName,
                            size_t nUserNameLength, const char* pszUserName, size_t nPasswordLength,
                            const char* pszPassword, size_t nDomainLength, const char* pszDomain);
  // Non-zero when the chosen mechanism makes the credential from the logon
  // itself (after a completed exchange: the mechanism actually used). The
  // default: 0.
  virtual int gss_gen_cred_from_logon(security_struct** ppSecurity);
  // One initiation step: the gateway's token in *pInput (length 0 and no
  // data for the first step), the client's next token in *pOutput
  // (released with do_gss_release_buffer). 0: the context is complete;
  // kKovassoContinueNeeded: a further token from the gateway is needed;
  // anything else is a failure.
  virtual uint32_t gss_call(security_struct** ppSecurity, uint64_t uLogMask, uint32_t* puMinorStatus,
                            qxgss_buffer_desc_struct* pInput, qxgss_buffer_desc_struct* pOutput);
  // What the mechanism says of the minor status of a failed step, so that
  // the host's error tells what to mend (a missing authentication id, say);
  // empty where the bridge cannot tell. The default: empty.
  virtual std::string minorStatusText(security_struct** ppSecurity, uint32_t uMinorStatus);
  // The name of the mechanism actually used, in *pName (released with
  // do_gss_release_buffer).
  virtual uint32_t gss_get_actual_mech_name(security_struct** ppSecurity, uint64_t uLogMask, uint32_t* puMinorStatus,
                                            qxgss_buffer_desc_struct* pName);
  // Releases the session's security context (lists, credential, names,
  // context; the stored logon data is zeroed) and clears *ppSecurity. An
  // absent context gives 0. The default can release only an absent one
  // (0); it never made one, so any other is refused with 1201 and left.
  virtual uint32_t gss_term(security_struct** ppSecurity, uint64_t uLogMask, uint32_t* puMinorStatus);
};

// The bridge that stands in while none is installed: it shares no
// mechanism with any gateway and every logon operation reports
// KOVASSO_MECHUNAVAILABLE (see the defaults above).
securityBridge& unavailableSecurityBridge();

// The bridge over the security library when the build links at least one
// logon mechanism, otherwise the stand-in above: the library cannot be
// configured without a mechanism, and sessions that do not log on must
// still open.
securityBridge& defaultSecurityBridge();

// The installed bridge, or the default one while none is installed.
securityBridge& activeSecurityBridge();

// The installed bridge, or nullptr while none is installed.
securityBridge* getSecurityBridge();

// Installs a bridge for the whole process and returns the one it replaces.
// The bridge is not owned here and must outlive every session that uses it;
// install it before sessions are opened.
securityBridge* setSecurityBridge(securityBridge* pBridge);

}  // namespace corvantasql
