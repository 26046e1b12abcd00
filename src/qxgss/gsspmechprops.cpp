// The mechanism property set: typed fields filled from the property
// records, with the rules' defaults, and the Diffie-Hellman parameters in
// buffers of the set's own.
#include "qxgss/gsspmechprops.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "qxgss/configapi.h"
#include "qxgss/gssp_protect_settings.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgss_builtin_config.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_text.h"
#include "qxgss/gssp_helpers.h"

namespace {

using gssp_help::result;

using gssp_help::FreeDeleter;

// A copy of one record, zeroed before it is freed (it may hold a secret).
struct Record {
  // Stays null when the property is absent or the lookup fails, so callers test it before they use
  // type() or value().
  qxgss_data_mech_prop_t* p = nullptr;
  Record(const qxgss_OID_desc* pMech, int id) {
    OM_uint32 minor = 0;
    if (gssp_inquire_one_mech_property(&minor, pMech, id, &p) != GSS_S_COMPLETE) p = nullptr;
  }
  // Copying is ruled out because two Records holding the same pointer would both wipe and free it.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() {
    if (p != nullptr) {
      // The copy was allocated with exactly the length its own header carries, so wiping that many
      // bytes covers the whole block.
      OPENSSL_cleanse(p, p->qxgss_Length);
      std::free(p);
    }
  }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(p); }
  std::uint32_t type() const { return p->qxgss_Type; }
  // Reads the four bytes at offset 8, where booleans and integers keep their value. In a string
  // record the same place holds the text length and the start of the text, so check type() first.
  std::uint32_t value() const {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes() + 8, 4);
    return v;
  }
};

// An absent property and one of another type both count as false. A property configured as "1"
// becomes an integer record and so gives 0; only a "yes" record gives 1.
std::uint32_t asBoolean(const qxgss_OID_desc* pMech, int id) {
  Record r(pMech, id);
  return r.p != nullptr && r.type() == QXGSS_PROP_TYPE_BOOLEAN && r.value() != 0 ? 1 : 0;
}

// Absent leaves the field as it is; another type gives all bits set.
void setInteger(const qxgss_OID_desc* pMech, int id, std::uint32_t& field) {
  Record r(pMech, id);
  if (r.p == nullptr) return;
  field = r.type() == QXGSS_PROP_TYPE_INT ? r.value() : 0xffffffffu;
}

// Returns a terminated copy that the caller frees, or null when memory runs out. A length of 0
// gives an empty string, which is not the same as null to the code that tests these fields.
char* newText(const char* p, std::size_t n) {
  char* psz = static_cast<char*>(std::malloc(n + 1));
  if (psz == nullptr) return nullptr;
  std::memcpy(psz, p, n);
  psz[n] = 0;
  return psz;
}

// The record as a text: a string's bytes, a boolean's "yes" or "no", an
// integer in decimal; absent leaves the field as it is.
bool recordText(const qxgss_OID_desc* pMech, int id, std::string* pText) {
  Record r(pMech, id);
  if (r.p == nullptr) return false;
  switch (r.type()) {
    case QXGSS_PROP_TYPE_STRING: {
      // A string record keeps a 16-bit text length at offset 8 and the text from offset 10 without
      // a terminator, so the length must bound the copy.
      std::uint16_t n = 0;
      std::memcpy(&n, r.bytes() + 8, 2);
      pText->assign(reinterpret_cast<const char*>(r.bytes() + 10), n);
      return true;
    }
    case QXGSS_PROP_TYPE_BOOLEAN:
      *pText = r.value() != 0 ? "yes" : "no";
      return true;
    // The cast back to signed makes a stored 0xffffffff read "-1" instead of 4294967295.
    case QXGSS_PROP_TYPE_INT:
      *pText = std::to_string(static_cast<std::int32_t>(r.value()));
      return true;
    default:
      return false;
  }
}

// Replaces a text field with a copy of the property. With fEmptyGivesNone an empty text is treated
// like an absent one, so the field stays null. If the copy cannot be allocated, the field ends up
// null.
void setText(const qxgss_OID_desc* pMech, int id, char*& field, bool fEmptyGivesNone = false) {
  std::string text;
  if (!recordText(pMech, id, &text)) return;
  if (fEmptyGivesNone && text.empty()) return;
  std::free(field);
  field = newText(text.data(), text.size());
  // Some of the properties read this way are passwords, so the temporary text is wiped for all of
  // them.
  OPENSSL_cleanse(text.data(), text.size());
}

// The wipe must come before the free, and its length comes from the terminator newText wrote. Null
// is accepted, and the pointer is cleared afterwards.
void freeSecret(char*& psz) {
  if (psz != nullptr) OPENSSL_cleanse(psz, std::strlen(psz));
  std::free(psz);
  psz = nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts pairs of digits, so "3f05" gives the two bytes 63 and 5. pOut needs room for half the
// text's length. On a bad digit *pn is untouched, but bytes before that digit have already been
// written.
bool hexToBytes(const std::string& text, unsigned char* pOut, std::size_t* pn) {
  std::size_t n = text.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    pOut[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  *pn = n;
  return true;
}

// The built-in key texts: the compiled-in configuration's own values.
struct BuiltinKeys {
  std::string p, g, p2048, g2048;
};

// The embedded configuration is read once per process and the texts are not changed afterwards, so
// callers can share the returned reference without a lock. If the image cannot be opened, all four
// texts stay empty and no default bytes are loaded.
const BuiltinKeys& builtinKeys() {
  static BuiltinKeys keys;
  static std::once_flag once;
  std::call_once(once, [] {
    qcfg_handle_t h = QcfgOpenMappedImage(qxgssConfigData, qxgssConfigDataSize);
    if (h == nullptr) return;
    int iMechs = -1, n = 0;
    int* pIds = nullptr;
    QcfgGetChildElement_r(h, 0, "Mechanisms", &iMechs);
    QcfgGetChildElements_r(h, iMechs, "Mechanism", &pIds, &n);
    std::pair<const char*, std::string*> aKeys[] = {
        {"DHKeyP", &keys.p}, {"DHKeyG", &keys.g}, {"DHKeyP2048", &keys.p2048}, {"DHKeyG2048", &keys.g2048}};
    for (int i = 0; i < n; ++i) {
      int iProps = -1;
      QcfgGetChildElement_r(h, pIds[i], "MechanismProperties", &iProps);
      for (auto& [pszName, pText] : aKeys) {
        char* psz = nullptr;
        // The empty() test makes the first mechanism that carries an attribute supply it; later
        // mechanisms only fill texts still missing.
        if (iProps >= 0 && pText->empty() && QcfgGetAttribute_r(h, iProps, pszName, &psz) == 0 && psz != nullptr) {
          *pText = psz;
        }
      }
    }
    std::free(pIds);
    QcfgCloseFile(h);
  });
  return keys;
}

// Only the bytes are loaded here; the key's Data and Length stay unset until setKey finds the
// property. A text over 512 digits would not fit the 256-byte buffer and is ignored.
void setDefaultKeyBytes(unsigned char* pBuf, const std::string& text) {
  std::size_t n = 0;
  if (text.size() <= 2 * GSSP_DH_KEY_BUFFER) hexToBytes(text, pBuf, &n);
}

// A key property: present, it points at the set's buffer with the default
// length, and a convertible text replaces the bytes and the length.
void setKey(const qxgss_OID_desc* pMech, int id, gssp_keystring_desc& key, unsigned char* pBuf,
            std::uint32_t defaultLength, bool fGeneratorTurnAround) {
  // An absent property leaves Data null and Length 0, which gssp_check_peer_dh takes as a key that
  // is not configured.
  std::string text;
  if (!recordText(pMech, id, &text)) return;
  key.Data = pBuf;
  key.Length = defaultLength;
  // An overlong text keeps the built-in bytes with the default length. Below, a generator of "05"
  // and 158 zeros, 80 bytes in all, becomes 158 zeros and "05", which read big-endian is the
  // number 5.
  if (text.size() > 2 * GSSP_DH_KEY_BUFFER) return;
  // A generator written least-significant byte first.
  if (fGeneratorTurnAround && text == "05" + std::string(158, '0')) text = std::string(158, '0') + "05";
  // Decoding goes to a scratch array first because hexToBytes may fail halfway; the built-in bytes
  // in pBuf then stay whole.
  unsigned char ab[GSSP_DH_KEY_BUFFER];
  std::size_t n = 0;
  if (!hexToBytes(text, ab, &n)) return;
  std::memcpy(pBuf, ab, n);
  key.Length = static_cast<std::uint32_t>(n);
}

// Callback for gssp_inquire_elements_for_mech, with the property set as its context. Only the
// presence of the attributes counts, not their values, and flags are only ever raised, so the
// order of the elements does not matter.
void registerElement(void* pContext, const char* pszName, int nAttrs, gssp_attribute_t* pAttrs) {
  auto* p = static_cast<gssp_mechprops_desc*>(pContext);
  auto has = [&](const char* pszAttr) {
    for (int i = 0; i < nAttrs; ++i) {
      if (qxgss_INT_qx_strcmp(pAttrs[i].AttributeName, pszAttr) == 0) return true;
    }
    return false;
  };
  if (qxgss_INT_qx_strcmp(pszName, "IdentityMap") == 0 && has("Match") && has("Pattern") && has("BindName") &&
      has("DatabaseName")) {
    p->LdapNeedcanon = 1;
  }
  if (qxgss_INT_qx_strcmp(pszName, "IdentitySearch") == 0 && has("Match") && has("Base") && has("Scope") &&
      has("Filter") && has("BindName") && has("DatabaseName")) {
    p->LdapService.ts_svcbindrqd = 1;
    p->LdapNeedcanon = 1;
  }
}

// Fills the LDAP part of a set whose MechName is already in place, since the service name is built
// from it: a mechanism "X" gives "default_X".
void fillLdapService(const qxgss_OID_desc* pMech, gssp_mechprops_desc& p) {
  qxs_ldap_service_t& s = p.LdapService;
  std::string name = std::string("default_") + p.MechName;
  s.ts_servicename = newText(name.data(), name.size());
  setText(pMech, 28, s.ts_server);
  {
    Record r(pMech, 29);
    if (r.p != nullptr) {
      // A property that is present but negative or not an integer falls back to 389, the standard
      // LDAP port. So 636 is kept and -1 becomes 389, while an absent property leaves the port 0.
      bool fInt = r.type() == QXGSS_PROP_TYPE_INT && static_cast<std::int32_t>(r.value()) >= 0;
      s.ts_port = fInt ? r.value() : 389;
    }
  }
  setText(pMech, 30, s.ts_realm);
  setText(pMech, 31, s.ts_systemfqdn, true);
  setText(pMech, 32, s.ts_basefqdn);
  // The base must be settled before the group and user bases are read, because they fall back to
  // it.
  if (s.ts_basefqdn == nullptr) s.ts_basefqdn = newText("", 0);
  setText(pMech, 34, s.ts_grpbasefqdn, true);
  setText(pMech, 35, s.ts_userbasefqdn, true);
  // Each fallback gets a copy of its own rather than the same pointer, because
  // gssp_release_mechprops frees the three fields separately.
  for (char** pp : {&s.ts_grpbasefqdn, &s.ts_userbasefqdn}) {
    if (*pp == nullptr && s.ts_basefqdn != nullptr) *pp = newText(s.ts_basefqdn, std::strlen(s.ts_basefqdn));
  }
  qxs_ldap_options_t& o = s.ts_ldapoptions;
  setText(pMech, 36, o.tl_ldaprefer);
  setText(pMech, 37, o.tl_ldapderef);
  setInteger(pMech, 38, o.tl_ldapdebug);
  o.tl_ldaprebind = asBoolean(pMech, 39);
  o.tl_unsafeserverconnect = asBoolean(pMech, 57);
  s.ts_svcpasswdprot = asBoolean(pMech, 55);
  setText(pMech, 42, s.ts_svcpassword);
  setText(pMech, 43, s.ts_mechanism);
  s.ts_svcbindrqd = asBoolean(pMech, 44);
  s.ts_usetls = asBoolean(pMech, 45);
  setText(pMech, 46, s.ts_svcfqdn);
  if (s.ts_svcfqdn == nullptr) s.ts_svcfqdn = newText("", 0);
  setText(pMech, 117, s.ts_svcpasswdfile);
  if (s.ts_svcpasswdfile == nullptr) s.ts_svcpasswdfile = newText("", 0);
  qxs_ldap_tlsprops_t& t = o.tl_tlsprops;
  setText(pMech, 47, t.tt_cacert, true);
  setText(pMech, 48, t.tt_cacertdir, true);
  setText(pMech, 49, t.tt_cert, true);
  setText(pMech, 50, t.tt_key, true);
  setText(pMech, 51, t.tt_randfile, true);
  setText(pMech, 52, t.tt_reqcert);
  setText(pMech, 53, t.tt_ciphersuite, true);
  setText(pMech, 54, t.tt_crlcheck);
  setText(pMech, 56, o.tl_ldapsaslsecprops, true);
}

}  // namespace

// On success the caller owns the set and returns it with gssp_release_mechprops. The set is stored
// in *ppProps before it is filled, so when the element walk fails the caller still has to release
// it; earlier failures leave *ppProps untouched.
OM_uint32 gssp_get_mechprops(OM_uint32* pMinor, const char* pszMechName, gssp_mechprops_t* ppProps) {
  if (pszMechName == nullptr || *pszMechName == 0 || ppProps == nullptr) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_TRAILER_INDEX);
  }
  qxgss_OID pMech = nullptr;
  OM_uint32 major = gssp_mechstr_to_oid(pMinor, pszMechName, &pMech);
  if (major != GSS_S_COMPLETE) return major;
  // Zeroed memory is what makes the defaults work: setText frees the old pointer, setInteger
  // leaves absent fields alone, and the fallbacks test for null.
  auto* p = static_cast<gssp_mechprops_desc*>(std::calloc(1, sizeof(gssp_mechprops_desc)));
  if (p == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  *ppProps = p;
  p->MechName = newText(pszMechName, std::strlen(pszMechName));
  p->MechOID = pMech;

  const std::pair<int, std::uint32_t gssp_mechprops_desc::*> aBooleans[] = {
      {2, &gssp_mechprops_desc::AuthenticationSupported},   {3, &gssp_mechprops_desc::AuthorizationSupported},
      {8, &gssp_mechprops_desc::SingleSignOnSupported},     {1, &gssp_mechprops_desc::MechanismEnabled},
      {16, &gssp_mechprops_desc::DefaultMechanism},         {17, &gssp_mechprops_desc::MechanismRank},
      {41, &gssp_mechprops_desc::GenerateCredentialFromLogon}, {18, &gssp_mechprops_desc::DelegateCredentials},
      {19, &gssp_mechprops_desc::MutualAuthentication},     {20, &gssp_mechprops_desc::ReplayDetection},
      {33, &gssp_mechprops_desc::OutOfSequenceDetection},   {21, &gssp_mechprops_desc::ConfidentialityDesired},
      {22, &gssp_mechprops_desc::IntegrityDesired},         {23, &gssp_mechprops_desc::AnonymousAuthentication},
      {24, &gssp_mechprops_desc::DesiredContextTime},       {25, &gssp_mechprops_desc::DesiredCredentialTime},
      {26, &gssp_mechprops_desc::CredentialUsage},          {58, &gssp_mechprops_desc::UseLdapConfig},
  };
  for (const auto& [id, field] : aBooleans) p->*field = asBoolean(pMech, id);
  fillLdapService(pMech, *p);

  // Each set starts from the built-in group parameters in its own buffers.
  const BuiltinKeys& keys = builtinKeys();
  // The built-in bytes must be loaded before setKey runs, since a configured text that is too long
  // or not hexadecimal leaves them in use.
  setDefaultKeyBytes(p->abDHKeyP, keys.p);
  setDefaultKeyBytes(p->abDHKeyG, keys.g);
  setDefaultKeyBytes(p->abDHKeyP2048, keys.p2048);
  setDefaultKeyBytes(p->abDHKeyG2048, keys.g2048);
  // Only this generator gets the byte-order correction. The defaults of 80 and 256 bytes
  // correspond to 640-bit and 2048-bit numbers.
  setKey(pMech, 101, p->DHKeyG, p->abDHKeyG, 80, true);
  setKey(pMech, 100, p->DHKeyP, p->abDHKeyP, 80, false);
  setKey(pMech, 103, p->DHKeyG2048, p->abDHKeyG2048, 256, false);
  setKey(pMech, 102, p->DHKeyP2048, p->abDHKeyP2048, 256, false);
  p->VerifyDHKey = asBoolean(pMech, QXGSS_PROP_VERIFY_DH_KEY);

  // Left zero when the mechanism has no legacy QOP.
  OM_uint32 qopMinor = 0;
  // The status is ignored and the minor goes to a local variable, so a mechanism without this QOP
  // does not disturb the caller's minor status.
  gssp_mechqop_to_algqop(&qopMinor, const_cast<qxgss_OID>(pMech), 0, &p->MechQop);
  p->ProxySupported = asBoolean(pMech, 59);
  setText(pMech, 60, p->CertFile, true);
  setText(pMech, 61, p->PrivateKeyFile, true);
  p->PrivateKeyPasswdProtected = asBoolean(pMech, 63);
  setText(pMech, 62, p->PrivateKeyPasswd);
  setText(pMech, 64, p->CACertFile, true);
  setText(pMech, 65, p->CACertDir, true);
  {
    // Any other hash name, like an absent property, leaves SigningHashAlg at 0.
    std::string hash;
    if (recordText(pMech, 66, &hash)) {
      if (qxgss_INT_qx_strcmp(hash.c_str(), "SHA256") == 0) p->SigningHashAlg = 6;
      if (qxgss_INT_qx_strcmp(hash.c_str(), "SHA512") == 0) p->SigningHashAlg = 7;
    }
  }
  p->CredentialIsUPN = asBoolean(pMech, 67);

  // Has to follow fillLdapService, which assigns ts_svcbindrqd from property 44 and would
  // otherwise overwrite a 1 set by registerElement.
  major = gssp_inquire_elements_for_mech(pMinor, pMech, p, registerElement);
  if (major != GSS_S_COMPLETE) return major;

  setText(pMech, 110, p->CorvantaKeyTab);
  setText(pMech, 114, p->JWTDecryptionKeyFile);
  setText(pMech, 115, p->JWTVerificationKeyFile);
  setInteger(pMech, 116, p->JWTSkewTime);
  p->MechanismIgnoresQop = asBoolean(pMech, 111);
  setText(pMech, 118, p->JWTKeyDirectory);
  setInteger(pMech, 123, p->JWTKeyCacheRefreshTime);
  setInteger(pMech, 124, p->JWTRestAPITimeLimit);
  setInteger(pMech, 125, p->JWTRestAPITimeOutValue);
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Accepts a null pointer or an already released set as success, since *ppProps is cleared at the
// end. MechOID is borrowed and the key Data pointers lead into the set itself, so neither is
// freed.
OM_uint32 gssp_release_mechprops(OM_uint32* pMinor, gssp_mechprops_t* ppProps) {
  if (ppProps == nullptr || *ppProps == nullptr) return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  gssp_mechprops_desc* p = *ppProps;
  qxs_ldap_service_t& s = p->LdapService;
  qxs_ldap_options_t& o = s.ts_ldapoptions;
  qxs_ldap_tlsprops_t& t = o.tl_tlsprops;
  // A text field newly filled by gssp_get_mechprops must be added to this list, or to the
  // freeSecret calls below if it is a secret; otherwise it leaks.
  for (char** pp : {&p->MechName, &p->CertFile, &p->PrivateKeyFile, &p->CACertFile, &p->CACertDir,
                    &p->CorvantaKeyTab, &p->JWTDecryptionKeyFile, &p->JWTVerificationKeyFile, &p->JWTKeyDirectory,
                    &s.ts_servicename, &s.ts_server, &s.ts_realm, &s.ts_systemfqdn, &s.ts_basefqdn,
                    &s.ts_grpbasefqdn, &s.ts_userbasefqdn, &s.ts_randomdev, &s.ts_mechanism, &s.ts_svcfqdn,
                    &s.ts_svcpasswdfile, &o.tl_ldaprefer, &o.tl_ldapderef, &o.tl_ldapsaslsecprops, &t.tt_cacert,
                    &t.tt_cacertdir, &t.tt_cert, &t.tt_key, &t.tt_randfile, &t.tt_reqcert, &t.tt_ciphersuite,
                    &t.tt_crlcheck}) {
    std::free(*pp);
  }
  freeSecret(p->PrivateKeyPasswd);
  freeSecret(s.ts_svcpassword);
  // Comes after all the frees because it erases the pointers they need. It also clears the key
  // bytes held inside the set.
  OPENSSL_cleanse(p, sizeof *p);
  std::free(p);
  *ppProps = nullptr;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

// Checks the prime's length first and regardless of VerifyDHKey; the public value is looked at
// only when that flag is set. A peer value that is refused gives GSS_S_DEFECTIVE_TOKEN, while a
// failed allocation gives GSS_S_FAILURE.
OM_uint32 gssp_check_peer_dh(OM_uint32* pMinor, const gssp_mechprops_desc* pProps, const unsigned char* pPrime,
                             std::size_t nPrime, const unsigned char* pPublic, std::size_t nPublic, bool fFourQops) {
  if (pProps == nullptr || pPrime == nullptr || nPrime == 0) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  BnPtr p(BN_bin2bn(pPrime, static_cast<int>(nPrime), nullptr), BN_free);
  if (!p) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  // The shortest prime this configuration lists.
  int nMinBits = 0;
  for (const gssp_keystring_desc* k : {&pProps->DHKeyP, &pProps->DHKeyP2048}) {
    // Keys without a property are skipped, and a prime whose bytes are all zero is left out by the
    // nBits test. With primes of 640 and 2048 bits the minimum is 640; with none it stays 0.
    if (k->Data == nullptr || k->Length == 0) continue;
    BnPtr local(BN_bin2bn(k->Data, static_cast<int>(k->Length), nullptr), BN_free);
    if (!local) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    int nBits = BN_num_bits(local.get());
    if (nBits > 0 && (nMinBits == 0 || nBits < nMinBits)) nMinBits = nBits;
  }
  // The configured minimum, possibly 0, is only an input here; the bound actually enforced is the
  // one this call returns.
  nMinBits = static_cast<int>(gssp_min_peer_dh_bits(static_cast<std::uint32_t>(nMinBits), fFourQops));
  if (BN_num_bits(p.get()) < nMinBits) return result(pMinor, GSS_S_DEFECTIVE_TOKEN, QXGSS_MINOR_TRAILER_DEFECTIVE);
  if (!pProps->VerifyDHKey) return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
  if (pPublic == nullptr || nPublic == 0) return result(pMinor, GSS_S_DEFECTIVE_TOKEN, QXGSS_MINOR_TRAILER_DEFECTIVE);
  BnPtr y(BN_bin2bn(pPublic, static_cast<int>(nPublic), nullptr), BN_free);
  // BN_sub_word changes its operand, so it works on a copy. For p = 23 the bound is 22, and public
  // values from 2 to 21 pass.
  BnPtr pMinus1(BN_dup(p.get()), BN_free);
  if (!y || !pMinus1 || !BN_sub_word(pMinus1.get(), 1)) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  // 1 < y < p - 1: the values 0, 1 and p - 1 would force the shared secret.
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pMinus1.get()) >= 0) {
    return result(pMinor, GSS_S_DEFECTIVE_TOKEN, QXGSS_MINOR_TRAILER_DEFECTIVE);
  }
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}
