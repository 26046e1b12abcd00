// The LDAP credential and security context, the process-wide settings the
// configuration reads, and the internal steps that context establishment
// and message protection share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/crypto.h>

#include "algapi/algapi.h"
#include "algapi/algdh.h"
#include "gssp2ldap/ldapv3.h"
#include "qvel/qvel_mech_common.h"
#include "qvel/qvelcrypto.h"
#include "qxgss/gsspapi.h"
#include "qxgss/gsspmechprops.h"

// The credential. The last element of PrincipalName (the UTF-8 logon
// text) is held enciphered under the per-process key.
struct ldapv3_cred_desc {
  qxgss_version_desc_struct version;
  qxgss_name_t PrincipalName;
  OM_uint32 LifeTime;
  qxgss_cred_usage_t pCredUsage;
  qxgss_OID_set oidMechs;
};
using ldapv3_cred_t = ldapv3_cred_desc*;

enum Ldap_Ctx_Status : std::uint32_t {
  LDAP_CTX_NEW = 0,
  LDAP_CTX_SEND_KEYS = 1,
  LDAP_CTX_COMPUTE_KEY = 2,  // never entered
  LDAP_CTX_BINDABLE = 3,
  LDAP_CTX_USER_PROPERTIES = 4,
  LDAP_CTX_SETUP_COMPLETE = 5,
};

inline constexpr int LDAP_QOP_COUNT = 4;

// The context's flag bits.
enum : std::uint16_t {
  LDAP_F_DELEG = 1u << 0,
  LDAP_F_CONF = 1u << 1,
  LDAP_F_INTEG = 1u << 2,
  LDAP_F_MUTUAL = 1u << 3,
  LDAP_F_PROT_READY = 1u << 4,
  LDAP_F_TRANS = 1u << 5,
  LDAP_F_PEER_CONF = 1u << 6,
  LDAP_F_REPLAY = 1u << 7,
  LDAP_F_SEQUENCE = 1u << 8,
};

// One security context: a zeroed heap block.
struct LdapSecCtxDescStruct {
  std::uint8_t HostMethodVersion[4];
  std::uint8_t PeerMethodVersion[4];
  qxgss_name_t pSrcName;
  qxgss_name_t pTargetName;
  std::uint8_t HostMachineType;
  std::uint8_t PeerMachineType;
  std::uint8_t ClientOrServer;
  std::uint8_t PeerLibraryType;
  qxgss_OID pMechOid;  // not owned
  AlgDHCtx pAlgDHCtx;
  AlgCtx pAlgCtx[LDAP_QOP_COUNT];
  const AlgQOP* pLegacyAlgQop;  // not owned
  AlgQOPEx* pAlgQopEx;
  std::uint32_t algQopCount;
  std::uint32_t cbPKeySize;
  Ldap_Ctx_Status fCompletionStatus;
  std::uint16_t fFlags;
  std::uint32_t peerCapabilities;  // host order
  std::uint64_t mySeqNum;
  std::uint64_t peerSeqNum;
  QvelSecCtx_t pQvelSecCtx[LDAP_QOP_COUNT];
  qxgss_buffer_desc UserProperties;  // host byte order
};
using LdapSecCtx_int_t = LdapSecCtxDescStruct*;
namespace ldapv3_int {
inline LdapSecCtx_int_t asCtx(qxgss_ctx_id_t h) { return reinterpret_cast<LdapSecCtx_int_t>(h); }
}  // namespace ldapv3_int

// Process-wide settings, written only by ldapv3_configure while the
// library configures itself, read without locks afterwards.
extern gssp_mechprops_t ldap_mechprops;
extern AlgQOP ldapv3_algqop;
extern qxgss_OID ldapv3_oid;
extern qxgss_OID_set ldapv3_oidset;
extern std::uint32_t ldapv3_fMechanismIgnoresQop;

inline constexpr auto ldap_result = qvel_mech_result;

OM_uint32 ldapv3_INT_getldapoid(OM_uint32* pMinor);
const AlgQOP* ldapv3_INT_getalgqop();
OM_uint32 ldapv3_INT_getmechprops(OM_uint32* pMinor, const char* const* ppszNames, std::size_t count);

// The logon text of a credential, deciphered into *pText; the caller
// releases it with gssp_release_secure_buffer.
OM_uint32 ldapv3_INT_getthename(OM_uint32* pMinor, const ldapv3_cred_desc* pCred, qxgss_buffer_t pText);

OM_uint32 ldapv3_INT_newsecctx(OM_uint32* pMinor, OM_uint32 req_flags, LdapSecCtx_int_t* ppCtx);
OM_uint32 ldapv3_INT_buildsecctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx, const qxgss_name_desc_struct* pSrcName,
                                 const qxgss_name_desc_struct* pTargetName);
OM_uint32 ldapv3_INT_setdhctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx, const unsigned char* pP, std::uint32_t cbP,
                              const unsigned char* pG, std::uint32_t cbG);
// The key slice of QOP i in the shared secret; false when the secret is
// too short for it.
bool ldapv3_INT_keyslice(const LdapSecCtxDescStruct& ctx, int i, std::uint32_t* pOffset, std::uint32_t* pLength);
OM_uint32 ldapv3_INT_setalgctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx);
OM_uint32 ldapv3_INT_setqvelsecctx(OM_uint32* pMinor, LdapSecCtx_int_t pCtx);
void ldapv3_INT_setretargs(const LdapSecCtxDescStruct* pCtx, OM_uint32* ret_flags, OM_uint32* time_rec);
OM_uint32 ldapv3_INT_allocatetoken(OM_uint32* pMinor, qxgss_buffer_t pToken, std::size_t length);
OM_uint32 ldapv3_INT_freesecctx(LdapSecCtx_int_t* ppCtx);
