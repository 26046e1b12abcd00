// A mechanism's configured properties as one typed record with defaults
// applied, for the mechanisms that read most of them (LDAP, JWT and the
// Kerberos bridge), and the checks of a peer's Diffie-Hellman parameters
// against that configuration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algapi/alg_types.h"
#include "qxgss/gsspapi.h"

inline constexpr std::size_t GSSP_DH_KEY_BUFFER = 256;

struct gssp_keystring_desc {
  std::uint32_t Length;
  unsigned char* Data;  // big-endian; points into the owning set's own buffer
};
using gssp_keystring_t = gssp_keystring_desc*;

struct qxs_ldap_tlsprops_t {
  char* tt_cacert;
  char* tt_cacertdir;
  char* tt_cert;
  char* tt_key;
  char* tt_randfile;
  char* tt_reqcert;
  char* tt_ciphersuite;
  char* tt_crlcheck;
};

struct qxs_ldap_options_t {
  char* tl_ldaprefer;
  char* tl_ldapderef;
  std::uint32_t tl_ldapdebug;
  std::uint32_t tl_ldaprebind;
  char* tl_ldapsaslsecprops;
  qxs_ldap_tlsprops_t tl_tlsprops;
  std::uint32_t tl_unsafeserverconnect;
};

struct qxs_ldap_service_t {
  char* ts_servicename;
  char* ts_server;
  std::uint32_t ts_port;
  char* ts_realm;
  char* ts_systemfqdn;
  char* ts_basefqdn;
  char* ts_grpbasefqdn;
  char* ts_userbasefqdn;
  qxs_ldap_options_t ts_ldapoptions;
  char* ts_randomdev;
  char* ts_mechanism;
  std::uint32_t ts_svcbindrqd;
  std::uint32_t ts_usetls;
  char* ts_svcfqdn;
  void* ts_svcmutex;
  char* ts_svcpassword;  // a secret: zeroed before it is freed
  std::uint32_t ts_svcpasswdprot;
  char* ts_svcpasswdfile;
  char** ts_svcpasswdlist;
  std::uint32_t ts_svcpasswdidx;
  std::int64_t ts_svcpfilemtime;
  void* ts_policy;
};

struct gssp_mechprops_desc {
  char* MechName;
  qxgss_OID MechOID;  // borrowed from the mechanism table
  std::uint32_t AuthenticationSupported;
  std::uint32_t AuthorizationSupported;
  std::uint32_t SingleSignOnSupported;
  std::uint32_t MechanismEnabled;
  std::uint32_t DefaultMechanism;
  std::uint32_t MechanismRank;
  std::uint32_t GenerateCredentialFromLogon;
  std::uint32_t DelegateCredentials;
  std::uint32_t MutualAuthentication;
  std::uint32_t ReplayDetection;
  std::uint32_t OutOfSequenceDetection;
  std::uint32_t ConfidentialityDesired;
  std::uint32_t IntegrityDesired;
  std::uint32_t AnonymousAuthentication;
  std::uint32_t DesiredContextTime;
  std::uint32_t DesiredCredentialTime;
  std::uint32_t CredentialUsage;
  std::uint32_t UseLdapConfig;
  qxs_ldap_service_t LdapService;
  std::uint32_t ProxySupported;
  char* CertFile;
  char* PrivateKeyFile;
  char* PrivateKeyPasswd;  // a secret: zeroed before it is freed
  std::uint32_t PrivateKeyPasswdProtected;
  char* CACertFile;
  char* CACertDir;
  std::uint32_t SigningHashAlg;
  std::uint32_t CredentialIsUPN;
  std::uint32_t VerifyDHKey;  // property 27: verify the peer's public value
  gssp_keystring_desc DHKeyP;
  gssp_keystring_desc DHKeyG;
  gssp_keystring_desc DHKeyP2048;
  gssp_keystring_desc DHKeyG2048;
  AlgQOP MechQop;
  std::uint32_t LdapNeedcanon;
  void* LdapRegex;
  std::uint32_t LdapError;
  void* AuthSearch;
  char* CorvantaKeyTab;
  std::uint32_t MechanismIgnoresQop;
  char* JWTDecryptionKeyFile;
  char* JWTVerificationKeyFile;
  std::uint32_t JWTSkewTime;
  char* JWTKeyDirectory;
  std::uint32_t JWTKeyCacheRefreshTime;
  std::uint32_t JWTRestAPITimeLimit;
  std::uint32_t JWTRestAPITimeOutValue;
  std::uint32_t JWTTokenSizelimit;
  // Each set owns its key bytes: one set's conversion never changes what
  // another set (another mechanism) sees.
  unsigned char abDHKeyP[GSSP_DH_KEY_BUFFER];
  unsigned char abDHKeyG[GSSP_DH_KEY_BUFFER];
  unsigned char abDHKeyP2048[GSSP_DH_KEY_BUFFER];
  unsigned char abDHKeyG2048[GSSP_DH_KEY_BUFFER];
};
using gssp_mechprops_t = gssp_mechprops_desc*;

OM_uint32 gssp_get_mechprops(OM_uint32* pMinor, const char* pszMechName, gssp_mechprops_t* ppProps);
OM_uint32 gssp_release_mechprops(OM_uint32* pMinor, gssp_mechprops_t* ppProps);

// A peer's Diffie-Hellman group and public value, checked against this
// mechanism's configuration: the peer's prime must be at least as long as
// the shortest prime the configuration lists, and 2048 bits long unless
// the legacy groups are allowed and the peer did not answer with four QOPs
// (gssp_min_peer_dh_bits; GSS_S_DEFECTIVE_TOKEN with 0xe10000c6
// otherwise), and, when VerifyDHKey is set, the public value must lie
// strictly between 1 and p - 1. All numbers are big-endian.
OM_uint32 gssp_check_peer_dh(OM_uint32* pMinor, const gssp_mechprops_desc* pProps, const unsigned char* pPrime,
                             std::size_t nPrime, const unsigned char* pPublic, std::size_t nPublic,
                             bool fFourQops = false);
