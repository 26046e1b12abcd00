// The LDAP mechanism's initiator against a gateway simulated here with the
// algorithm layer: every client token byte for byte (headers and init
// messages laid out by hand; the legacy wrap of the logon text computed
// independently with AES-128-OFB and SHA-1 from the secret the gateway
// agrees), the user-property records as the caller receives them, and
// the refusal of malformed gateway tokens.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "algapi/algdh.h"
#include "gssp2ldap/ldapv3.h"
#include "gssp2ldap/ldapv3_context.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_configure.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}
void be32(Bytes& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
}
void append(Bytes& v, const unsigned char* p, std::size_t n) { v.insert(v.end(), p, p + n); }
void append(Bytes& v, const Bytes& w) { v.insert(v.end(), w.begin(), w.end()); }

const char kLogon[] = "authcid=alice password=s3cret";

// A V1 header written out field by field.
Bytes header(std::uint8_t version, std::uint8_t type, std::uint8_t byteVar, std::uint8_t cos, std::uint32_t length,
             std::uint32_t caps, std::uint8_t flag) {
  Bytes h{version, type, byteVar, cos};
  be32(h, length);
  be32(h, caps);
  h.push_back(flag);
  h.insert(h.end(), 3, 0);
  return h;
}

// The gateway's half of the exchange.
struct Gateway {
  AlgDHCtx dh = nullptr;
  std::uint32_t cbP = 0;
  Bytes secret;
  ~Gateway() {
    if (dh != nullptr) AlgDH_Free(dh, nullptr);
  }

  // Reply 1: header, init message, P, G, public key and, with 0x04, the
  // QOP parcel computed for the client's suites.
  Bytes reply1(const Bytes& token1, std::uint32_t caps, bool fShortGroup = false) {
    const bool fLong = (caps & 0x04) && !fShortGroup;
    const gssp_keystring_desc& P = fLong ? ldap_mechprops->DHKeyP2048 : ldap_mechprops->DHKeyP;
    const gssp_keystring_desc& G = fLong ? ldap_mechprops->DHKeyG2048 : ldap_mechprops->DHKeyG;
    cbP = P.Length;
    ALG_uint32 st = 0;
    dh = AlgDH_Allocate(cbP * 8, &st);
    EXPECT_NE(dh, nullptr);
    EXPECT_TRUE(AlgDH_SetDHKey(dh, ALG_DH_KEY_P, P.Data, P.Length, &st));
    EXPECT_TRUE(AlgDH_SetDHKey(dh, ALG_DH_KEY_G, G.Data, G.Length, &st));
    EXPECT_TRUE(AlgDH_GenerateKey(dh, &st));
    Bytes pub(cbP);
    ALG_uint32 n = cbP;
    EXPECT_TRUE(AlgDH_GetDHKey(dh, ALG_DH_KEY_PUBLIC, pub.data(), &n, &st));
    Bytes parcel;
    if (caps & 0x04) {
      gssp_cipher_suites_desc suites{static_cast<std::uint32_t>(token1.size() - 80),
                                     const_cast<unsigned char*>(token1.data() + 80)};
      gssp_qop_parcel_desc out{0, nullptr};
      std::uint32_t count = 0;
      AlgQOPEx* pEntries = nullptr;
      OM_uint32 minor = 0;
      EXPECT_EQ(gssp_calculate_qops(&minor, ldapv3_oid, &suites, &out, &count, &pEntries), GSS_S_COMPLETE);
      append(parcel, static_cast<unsigned char*>(out.qopparcel), out.length);
      std::free(out.qopparcel);
      std::free(pEntries);
    }
    Bytes r = header(1, 2, 1, 1, static_cast<std::uint32_t>(64 + 3 * cbP + parcel.size()), caps, 0);
    r.insert(r.end(), {17, 20, 0, 5});
    be32(r, cbP);
    be32(r, cbP);
    be32(r, cbP);
    be32(r, 0);
    be32(r, static_cast<std::uint32_t>(parcel.size()));
    be32(r, 0);
    r.insert(r.end(), 36, 0);
    append(r, P.Data, cbP);
    Bytes g(cbP - G.Length, 0);
    append(g, G.Data, G.Length);
    append(r, g);
    append(r, pub);
    append(r, parcel);
    return r;
  }

  void agree(const unsigned char* pClientKey) {
    ALG_uint32 st = 0;
    ASSERT_TRUE(AlgDH_ComputeKey(dh, pClientKey, cbP, &st));
    secret.assign(cbP, 0);
    ALG_uint32 n = cbP;
    ASSERT_TRUE(AlgDH_GetDHKey(dh, ALG_DH_KEY_SECRET, secret.data(), &n, &st));
  }
};

// The legacy confidential wrap without V3 headers, computed from its
// definition: AES-128-OFB under an all-zero IV of message || SHA-1(message)
// with PKCS5 padding, then the 16-byte V1 wrap header as trailer.
Bytes legacyWrap(const Bytes& key16, const Bytes& msg) {
  Bytes plain = msg;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(msg.data(), msg.size(), d);
  append(plain, d, sizeof d);
  const std::size_t pad = 16 - plain.size() % 16;
  plain.insert(plain.end(), pad, static_cast<unsigned char>(pad));
  Bytes out(plain.size());
  unsigned char iv[16] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ofb(), nullptr, key16.data(), iv);
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(c);
  append(out, header(1, 3, 2, 0, static_cast<std::uint32_t>(out.size()), 0, 0x04));
  return out;
}

class LdapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
    ASSERT_NE(ldapv3_oid, nullptr);
    ASSERT_NE(ldap_mechprops, nullptr);
  }
  void SetUp() override {
    qxgss_buffer_desc text{std::strlen(kLogon), const_cast<char*>(kLogon)};
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_import_name(&minor, &text, GSS_C_NT_QVEL_MECHDATA, &m_name), GSS_S_COMPLETE);
    ASSERT_EQ(ldapv3_acquire_cred(&minor, m_name, 0, nullptr, 1, &m_cred, nullptr, nullptr), GSS_S_COMPLETE);
  }
  void TearDown() override {
    OM_uint32 minor = 0;
    ldapv3_delete_sec_context(&minor, &m_ctx, nullptr);
    if (m_cred != nullptr) ldapv3_release_cred(&minor, &m_cred);
    gssp_release_name(&minor, &m_name);
  }

  OM_uint32 step(const Bytes& in, Bytes* pOut, OM_uint32* pMinor, OM_uint32 reqFlags = 0) {
    qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
    qxgss_buffer_desc output{0, nullptr};
    OM_uint32 flags = 0, time = 0;
    OM_uint32 major = ldapv3_init_sec_context(pMinor, m_cred, &m_ctx, nullptr, nullptr, reqFlags, 0, nullptr,
                                              in.empty() ? nullptr : &input, nullptr, &output, &flags, &time);
    if (pOut != nullptr) *pOut = bytesOf(output);
    gssp_release_buffer(nullptr, &output);
    return major;
  }

  // The first token, and the mechanism's status on the gateway's answer to
  // it with caps (t2: what it sends next). A first step that does not ask
  // for the answer fails the test and is returned as is.
  OM_uint32 firstExchange(Gateway& gw, std::uint32_t caps, Bytes* pT1, Bytes* pT2, OM_uint32* pMinor,
                          bool fShortGroup = false) {
    const OM_uint32 first = step({}, pT1, pMinor);
    if (first != GSS_S_CONTINUE_NEEDED) {
      ADD_FAILURE() << "the first step returned " << std::hex << first << ", minor " << *pMinor;
      return first;
    }
    return step(gw.reply1(*pT1, caps, fShortGroup), pT2, pMinor);
  }

  LdapSecCtx_int_t ctx() const { return reinterpret_cast<LdapSecCtx_int_t>(m_ctx); }

  // A gateway-side protection state for QOP 0 of a four-QOP answer.
  QvelSecCtx_t gatewayState(const Bytes& secret, std::uint32_t caps, AlgCtx* pAlg) {
    const AlgQOP& qop = ctx()->pAlgQopEx[0].legacyQOP;
    ALG_uint32 st = 0;
    *pAlg = AlgINIT_AllocateContext(&qop, &st);
    EXPECT_TRUE(AlgCIPHER_InitializeContext(*pAlg, &qop, secret.data(), static_cast<ALG_int32>(secret.size()), &st));
    EXPECT_TRUE(AlgDIGEST_SetKeyInDigestCtx(*pAlg, &qop, secret.data(), static_cast<ALG_uint32>(secret.size()), &st));
    qxgss_buffer_desc key{qop.iKeySize / 8, const_cast<unsigned char*>(secret.data())};
    QvelSecCtx_t q = nullptr;
    OM_uint32 minor = 0;
    EXPECT_EQ(QvelSecCtx_init_f(ldapv3_INT_mapper, &minor, *pAlg, &qop, &key, caps, &q), GSS_S_COMPLETE);
    return q;
  }

  Bytes unwrapDer(const Bytes& secret, std::uint32_t caps, const Bytes& token) {
    AlgCtx alg = nullptr;
    QvelSecCtx_t q = gatewayState(secret, caps, &alg);
    qxgss_buffer_desc in{token.size(), const_cast<unsigned char*>(token.data())};
    qxgss_buffer_desc msg{0, nullptr}, mac{0, nullptr}, tag{0, nullptr}, out{0, nullptr};
    Qx2TokenHdr hdr;
    OM_uint32 minor = 0;
    EXPECT_EQ(Qvel_ASN1_DecodeWrapToken(&minor, &msg, &hdr, &mac, &tag, &in), GSS_S_COMPLETE);
    EXPECT_EQ(qvel_generic_new_unwrap_f(ldapv3_INT_mapper, &minor, q, &msg, &hdr, &tag, &mac, &out), GSS_S_COMPLETE)
        << std::hex << minor;
    Bytes plain = bytesOf(out);
    for (auto* b : {&msg, &mac, &tag, &out}) gssp_release_buffer(nullptr, b);
    QvelSecCtx_delete_f(ldapv3_INT_mapper, nullptr, &q);
    AlgINIT_FreeContext(alg, nullptr);
    return plain;
  }

  // The final reply: records {id 9, length 12, text length 5, "Alice", 0}
  // and {id 3, length 8, value 0x0102, 0x0304} in network order.
  static Bytes finalReply() {
    Bytes r = header(1, 2, 2, 1, 20, 0, 0);
    r.insert(r.end(), {0, 9, 0, 12, 0, 5, 'A', 'l', 'i', 'c', 'e', 0});
    r.insert(r.end(), {0, 3, 0, 8, 0x01, 0x02, 0x03, 0x04});
    return r;
  }
  static Bytes finalRecordsHostOrder() {
    return {9, 0, 12, 0, 5, 0, 'A', 'l', 'i', 'c', 'e', 0, 3, 0, 8, 0, 0x02, 0x01, 0x03, 0x04};
  }
  Bytes properties() {
    qxgss_buffer_desc b{0, nullptr};
    OM_uint32 minor = 0;
    EXPECT_EQ(ldapv3_inquire_properties_for_user(&minor, m_ctx, &b), GSS_S_COMPLETE);
    Bytes v = bytesOf(b);
    gssp_release_buffer(nullptr, &b);
    return v;
  }

  qxgss_name_t m_name = nullptr;
  qxgss_cred_id_t m_cred = nullptr;
  qxgss_ctx_id_t m_ctx = nullptr;
};

TEST_F(LdapTest, FirstTokenLaidOutByHand) {
  Bytes t1;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &t1, &minor), GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(minor, 0x230001f4u);
  ASSERT_GT(t1.size(), 80u);
  const std::uint32_t cbParcel = static_cast<std::uint32_t>(t1.size() - 80);
  Bytes want = header(1, 1, 1, 0, 64 + cbParcel, 0x1d, 0);
  want.insert(want.end(), {17, 20, 0, 5});
  for (int i = 0; i < 4; ++i) be32(want, 0);
  be32(want, cbParcel);
  be32(want, 0);
  want.insert(want.end(), 36, 0);
  EXPECT_EQ(Bytes(t1.begin(), t1.begin() + 80), want);
  EXPECT_EQ(ctx()->fCompletionStatus, LDAP_CTX_SEND_KEYS);
}

// An old gateway's 640-bit group is taken only under its setting.
struct LegacyGroups {
  LegacyGroups() { setenv("QXGSS_ALLOW_LEGACY_DH_GROUPS", "1", 1); }
  ~LegacyGroups() { unsetenv("QXGSS_ALLOW_LEGACY_DH_GROUPS"); }
  LegacyGroups(const LegacyGroups&) = delete;
  LegacyGroups& operator=(const LegacyGroups&) = delete;
};

TEST_F(LdapTest, LegacyGroupIsRefusedByDefault) {
  Bytes t1, t2;
  OM_uint32 minor = 0;
  Gateway gw;
  EXPECT_NE(firstExchange(gw, 0x08, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(minor, 0xe10000c6u);
}

// Four QOPs name the 2048-bit group: a shorter one is refused even where
// an old gateway's groups are allowed.
TEST_F(LdapTest, FourQopsRequireThe2048BitGroup) {
  LegacyGroups allowed;
  Bytes t1, t2;
  OM_uint32 minor = 0;
  Gateway gw;
  EXPECT_NE(firstExchange(gw, 0x1d, &t1, &t2, &minor, true), GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(minor, 0xe10000c6u);
}

// Capabilities 0x08 only: the legacy level, V1 headers, the logon text in
// the second token; three calls.
TEST_F(LdapTest, LegacyLevelSendsLogonInSecondTokenComputedByHand) {
  LegacyGroups allowed;
  Bytes t1, t2, t3;
  OM_uint32 minor = 0;
  Gateway gw;
  ASSERT_EQ(firstExchange(gw, 0x08, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
  const std::uint32_t cbP = gw.cbP;
  ASSERT_GT(t2.size(), 80u + cbP);
  gw.agree(t2.data() + 80);
  const Bytes wrapped(t2.begin() + 80 + cbP, t2.end());
  Bytes want = header(1, 2, 2, 0, static_cast<std::uint32_t>(64 + cbP + wrapped.size()), 0, 0);
  want.insert(want.end(), {17, 20, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  be32(want, cbP);
  be32(want, 0);
  be32(want, 0);
  be32(want, static_cast<std::uint32_t>(wrapped.size()));
  want.insert(want.end(), 36, 0);
  EXPECT_EQ(Bytes(t2.begin(), t2.begin() + 80), want);
  const Bytes key(gw.secret.begin(), gw.secret.begin() + 16);
  EXPECT_EQ(wrapped, legacyWrap(key, Bytes(kLogon, kLogon + std::strlen(kLogon))));
  EXPECT_EQ(ctx()->fCompletionStatus, LDAP_CTX_USER_PROPERTIES);

  ASSERT_EQ(step(finalReply(), &t3, &minor), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_TRUE(t3.empty());
  EXPECT_EQ(properties(), finalRecordsHostOrder());
  // Complete: a further call needs no token.
  EXPECT_EQ(step({}, &t3, &minor), GSS_S_COMPLETE);
  EXPECT_TRUE(t3.empty());
  // Only QOP 0 exists at the legacy level.
  qxgss_buffer_desc msg{3, const_cast<char*>("abc")}, out{0, nullptr};
  int conf = 0;
  EXPECT_EQ(ldapv3_wrap(&minor, m_ctx, 1, 1, &msg, &conf, &out), GSS_S_BAD_QOP);
  EXPECT_EQ(minor, 0xe3000227u);
  EXPECT_EQ(ldapv3_get_mic(&minor, m_ctx, 2, &msg, &out), GSS_S_BAD_QOP);
}

// Capabilities 0x1d: four QOPs, V3 headers, DER wrap, logon text in the
// second token (message type 5); three calls.
TEST_F(LdapTest, FourQopsSendsDerWrappedLogonInSecondToken) {
  Bytes t1, t2, t3;
  OM_uint32 minor = 0;
  Gateway gw;
  ASSERT_EQ(firstExchange(gw, 0x1d, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
  const std::uint32_t cbP = gw.cbP;
  gw.agree(t2.data() + 80);
  const Bytes wrapped(t2.begin() + 80 + cbP, t2.end());
  Bytes want = header(3, 5, 2, 0, static_cast<std::uint32_t>(64 + cbP + wrapped.size()), 0, 0);
  want.insert(want.end(), {17, 20, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  be32(want, cbP);
  be32(want, 0);
  be32(want, 0);
  be32(want, static_cast<std::uint32_t>(wrapped.size()));
  want.insert(want.end(), 36, 0);
  EXPECT_EQ(Bytes(t2.begin(), t2.begin() + 80), want);
  EXPECT_EQ(unwrapDer(gw.secret, 0x1d, wrapped), Bytes(kLogon, kLogon + std::strlen(kLogon)));
  // The logon wrap carried sequence number 1.
  EXPECT_EQ(ctx()->mySeqNum, 2u);
  // The four keys lie one after the other in the secret.
  std::uint32_t off = 0, len = 0, expect = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ldapv3_INT_keyslice(*ctx(), i, &off, &len));
    EXPECT_EQ(off, expect);
    EXPECT_EQ(len, ctx()->pAlgQopEx[i].legacyQOP.iKeySize / 8);
    expect += len;
  }
  ASSERT_EQ(step(finalReply(), &t3, &minor), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(properties(), finalRecordsHostOrder());
  OM_uint32 flags = 0;
  int open = 0, local = 0;
  EXPECT_EQ(ldapv3_inquire_context(&minor, m_ctx, nullptr, nullptr, nullptr, nullptr, &flags, &local, &open),
            GSS_S_COMPLETE);
  EXPECT_EQ(open, 1);
  EXPECT_EQ(local, 1);
  EXPECT_EQ(flags & 0x1b0u, 0x1b0u);
}

// Capabilities 0x15 (no 0x08): the second token holds only the public key;
// the third carries the wrapped logon message; four calls.
TEST_F(LdapTest, WithoutLogonCapabilityTheThirdTokenCarriesTheLogon) {
  Bytes t1, t2, t3, t4;
  OM_uint32 minor = 0;
  Gateway gw;
  ASSERT_EQ(firstExchange(gw, 0x15, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
  ASSERT_EQ(t2.size(), 16u + gw.cbP);
  EXPECT_EQ(Bytes(t2.begin(), t2.begin() + 16), header(3, 2, 2, 0, gw.cbP, 0, 0));
  gw.agree(t2.data() + 16);
  EXPECT_EQ(ctx()->fCompletionStatus, LDAP_CTX_BINDABLE);
  ASSERT_EQ(step(header(1, 2, 2, 1, 0, 0, 0), &t3, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
  Bytes inner = header(3, 5, 2, 0, static_cast<std::uint32_t>(std::strlen(kLogon) + 1), 0, 0);
  append(inner, reinterpret_cast<const unsigned char*>(kLogon), std::strlen(kLogon));
  inner.push_back(0);
  EXPECT_EQ(unwrapDer(gw.secret, 0x15, t3), inner);
  ASSERT_EQ(step(finalReply(), &t4, &minor), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(properties(), finalRecordsHostOrder());
}

TEST_F(LdapTest, ExportYieldsTheSecretAndDeletesTheContext) {
  Bytes t1, t2;
  OM_uint32 minor = 0;
  Gateway gw;
  ASSERT_EQ(firstExchange(gw, 0x1d, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED);
  gw.agree(t2.data() + 80);
  qxgss_buffer_desc token{0, nullptr};
  ASSERT_EQ(ldapv3_export_sec_context(&minor, &m_ctx, &token), GSS_S_COMPLETE);
  EXPECT_EQ(m_ctx, nullptr);
  Bytes want{2, 0};
  const std::uint16_t n = static_cast<std::uint16_t>(gw.cbP);
  want.push_back(reinterpret_cast<const unsigned char*>(&n)[0]);
  want.push_back(reinterpret_cast<const unsigned char*>(&n)[1]);
  append(want, gw.secret);
  EXPECT_EQ(bytesOf(token), want);
  gssp_release_secure_buffer(nullptr, &token);
}

TEST_F(LdapTest, CredentialKeepsTheLogonTextEnciphered) {
  auto* p = reinterpret_cast<ldapv3_cred_t>(m_cred);
  // No form of the text stays readable: neither the caller's own element
  // nor its UTF-8 twin.
  ASSERT_GE(p->PrincipalName->Count, 2u);
  for (std::size_t i = 0; i < p->PrincipalName->Count; ++i) {
    const qxgss_name_elem& e = p->PrincipalName->pElements[i];
    const std::string stored(static_cast<const char*>(e.Name.value), e.Name.length);
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << i;
  }
  qxgss_name_t pName = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(ldapv3_inquire_cred(&minor, m_cred, &pName, nullptr, nullptr, nullptr), GSS_S_COMPLETE);
  for (std::size_t i = 0; i < pName->Count; ++i) {
    const qxgss_name_elem& plain = pName->pElements[i];
    EXPECT_EQ(std::string(static_cast<const char*>(plain.Name.value), plain.Name.length), kLogon) << i;
  }
  gssp_release_name(nullptr, &pName);
  // The checks of acquire, in their order.
  qxgss_cred_id_t c = nullptr;
  EXPECT_EQ(ldapv3_acquire_cred(&minor, m_name, 0, nullptr, 1, nullptr, nullptr, nullptr),
            GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe3000228u);
  EXPECT_EQ(ldapv3_acquire_cred(&minor, nullptr, 0, nullptr, 1, &c, nullptr, nullptr), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, 0xe3000205u);
  EXPECT_EQ(ldapv3_acquire_cred(&minor, m_name, 0, nullptr, 3, &c, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000227u);
  EXPECT_EQ(c, nullptr);
}

// Malformed gateway replies are refused without reading past them, and
// leave the context in its state.
TEST_F(LdapTest, MalformedFirstRepliesAreRefused) {
  Bytes t1;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &t1, &minor), GSS_S_CONTINUE_NEEDED);
  Gateway gw;
  const Bytes good = gw.reply1(t1, 0x1d);
  struct Case {
    const char* what;
    Bytes token;
    OM_uint32 minor;
  };
  auto with = [&](std::size_t at, std::initializer_list<unsigned char> b) {
    Bytes v = good;
    std::copy(b.begin(), b.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  const Case cases[] = {
      {"short header", Bytes(good.begin(), good.begin() + 10), 0xe3000201u},
      {"bad version", with(0, {7}), 0xe3000201u},
      {"no init message", Bytes(good.begin(), good.begin() + 40), 0xe30001f7u},
      {"truncated keys", Bytes(good.begin(), good.end() - 300), 0xe30001f7u},
      {"P longer than token", with(20, {0x7f, 0xff, 0xff, 0xff}), 0xe30001f7u},
      {"G differs from P", with(24, {0, 0, 0, 1}), 0xe30001f7u},
      {"parcel past end", with(36, {0x7f, 0, 0, 0}), 0xe30001f7u},
      {"DER wrap without V3", with(8, {0, 0, 0, 0x1c}), 0xe30001ffu},
      {"DER wrap without four QOPs", with(8, {0, 0, 0, 0x19}), 0xe30001ffu},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(step(c.token, &out, &minor), GSS_S_FAILURE) << c.what;
    EXPECT_EQ(minor, c.minor) << c.what << std::hex << " " << minor;
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_EQ(ctx()->fCompletionStatus, LDAP_CTX_SEND_KEYS) << c.what;
    EXPECT_EQ(ctx()->fFlags & LDAP_F_PROT_READY, 0) << c.what;
  }
  // The good reply still works after the refusals.
  Bytes t2;
  EXPECT_EQ(step(good, &t2, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
}

TEST_F(LdapTest, WeakPrimeIsRefused) {
  Bytes t1;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &t1, &minor), GSS_S_CONTINUE_NEEDED);
  // A 512-bit group, below the shortest configured prime.
  Bytes r = header(1, 2, 1, 1, 64 + 3 * 64, 0x08, 0);
  r.insert(r.end(), {17, 20, 0, 5});
  be32(r, 64);
  be32(r, 64);
  be32(r, 64);
  for (int i = 0; i < 3; ++i) be32(r, 0);
  r.insert(r.end(), 36, 0);
  r.insert(r.end(), 64, 0xff);  // P: odd, 512 bits
  Bytes g(63, 0);
  g.push_back(2);
  append(r, g);
  append(r, g);
  Bytes out;
  EXPECT_EQ(step(r, &out, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000c6u);
}

TEST_F(LdapTest, MalformedFinalRepliesAreRefused) {
  Bytes t1, t2;
  OM_uint32 minor = 0;
  Gateway gw;
  ASSERT_EQ(firstExchange(gw, 0x1d, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED);
  struct Case {
    const char* what;
    Bytes token;
  };
  auto reply = [](std::uint32_t declared, Bytes records) {
    Bytes r = header(1, 2, 2, 1, declared, 0, 0);
    append(r, records);
    return r;
  };
  const Case cases[] = {
      {"length past the token", reply(30, {0, 9, 0, 6, 0, 0})},
      {"record length 4", reply(12, {0, 9, 0, 4, 0, 0, 0, 1, 0, 6, 0, 0})},
      {"record past the records", reply(6, {0, 9, 0, 8, 0, 0})},
      {"tail too short for a record", reply(9, {0, 9, 0, 6, 0, 0, 0, 1, 0})},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(step(c.token, &out, &minor), GSS_S_FAILURE) << c.what;
    EXPECT_EQ(minor, 0xe30001f7u) << c.what;
    EXPECT_EQ(ctx()->fCompletionStatus, LDAP_CTX_USER_PROPERTIES) << c.what;
    EXPECT_TRUE(properties().empty()) << c.what;
  }
  // A final record of exactly six bytes is converted too.
  EXPECT_EQ(step(reply(6, {0, 9, 0, 6, 0, 0}), &t2, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(properties(), (Bytes{9, 0, 6, 0, 0, 0}));
}

TEST(LdapStatic, NormalizeConvertsBothWays) {
  Bytes net{0, 9, 0, 12, 0, 5, 'A', 'l', 'i', 'c', 'e', 0};
  Bytes v = net;
  ASSERT_TRUE(ldapv3_INT_normalize_props(v.data(), v.size(), 0));
  EXPECT_EQ(v, (Bytes{9, 0, 12, 0, 5, 0, 'A', 'l', 'i', 'c', 'e', 0}));
  ASSERT_TRUE(ldapv3_INT_normalize_props(v.data(), v.size(), 1));
  EXPECT_EQ(v, net);
  EXPECT_TRUE(ldapv3_INT_normalize_props(nullptr, 0, 0));
}

TEST(LdapStatic, StatusTextsAndMapper) {
  EXPECT_STREQ(ldapv3_errtostr(0xa300022au), "QXGSS config file: System FQDN is missing.");
  EXPECT_STREQ(ldapv3_errtostr(0xe3000234u), "?");
  EXPECT_STREQ(ldapv3_errtostr(0x230001f5u), "?");  // severity counts
  OM_uint32 minor = 0, ctxv = 7;
  qxgss_buffer_desc b{0, nullptr};
  EXPECT_EQ(ldapv3_display_status(&minor, 0xe3000234u, 0, nullptr, &ctxv, &b), GSS_S_BAD_STATUS);
  EXPECT_EQ(minor, 0xa3000229u);
  ASSERT_EQ(ldapv3_display_status(&minor, 0xe30001f5u, 0, nullptr, &ctxv, &b), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(b.value), b.length), "Out of virtual memory.");
  EXPECT_EQ(ctxv, 0u);
  gssp_release_buffer(nullptr, &b);
  EXPECT_EQ(ldapv3_INT_mapper_func(0), 0x230001f4u);
  EXPECT_EQ(ldapv3_INT_mapper_func(3), 0xe3000201u);
  EXPECT_EQ(ldapv3_INT_mapper_func(27), 0xe300022eu);
  EXPECT_EQ(ldapv3_INT_mapper_func(25), 25u);
  EXPECT_EQ(ldapv3_INT_mapper_func(0x1234), 0x1234u);
  EXPECT_EQ(ldapv3_accept_sec_context(&minor, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
            GSS_S_UNAVAILABLE);
  EXPECT_EQ(minor, 0xe30001feu);
}

}  // namespace

namespace {
// V3 headers and four QOPs without the DER wrap: the trailer token form
// carries no authentication tag, so a negotiated QOP 0 in a tagged mode
// cannot protect the logon text; the answer is refused while the context
// is being established, not at the first message.
TEST_F(LdapTest, TrailerFormWithTaggedQopIsRefusedAtEstablishment) {
  Bytes t1, t2;
  OM_uint32 minor = 0;
  Gateway gw;
  EXPECT_EQ(firstExchange(gw, 0x0d, &t1, &t2, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001ffu);
  EXPECT_TRUE(t2.empty());
  EXPECT_EQ(ctx()->fCompletionStatus, LDAP_CTX_SEND_KEYS);
}

// V3 headers at the legacy level: the logon wrap carries sequence number 1
// and the IV is the header.
TEST_F(LdapTest, LegacyLevelWithV3HeadersCompletes) {
  LegacyGroups allowed;
  Bytes t1, t2, t3;
  OM_uint32 minor = 0;
  Gateway gw;
  ASSERT_EQ(firstExchange(gw, 0x09, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
  EXPECT_EQ(Bytes(t2.begin(), t2.begin() + 4), (Bytes{3, 5, 2, 0}));
  // The trailer of the wrapped logon text: a V3 wrap header, sequence 1.
  const Bytes trailer(t2.end() - 16, t2.end());
  EXPECT_EQ(trailer[0], 3);
  EXPECT_EQ(trailer[1], 7);
  EXPECT_EQ(trailer[2], 0x04);
  EXPECT_EQ(trailer[3], 0);
  EXPECT_EQ(Bytes(trailer.begin() + 8, trailer.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ctx()->mySeqNum, 2u);
  ASSERT_EQ(step(finalReply(), &t3, &minor), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(properties(), finalRecordsHostOrder());
}
}  // namespace

namespace {
// Under capabilities 0x01 and 0x04 a MIC names its QOP in its V3 header
// and is checked with that QOP's state.
TEST_F(LdapTest, MicCarriesItsQopAndSizeLimitShortCircuits) {
  Bytes t1, t2;
  OM_uint32 minor = 0;
  Gateway gw;
  ASSERT_EQ(firstExchange(gw, 0x1d, &t1, &t2, &minor), GSS_S_CONTINUE_NEEDED);
  qxgss_buffer_desc msg{5, const_cast<char*>("hello")}, mic{0, nullptr};
  ASSERT_EQ(ldapv3_get_mic(&minor, m_ctx, 2, &msg, &mic), GSS_S_COMPLETE);
  const Bytes token = bytesOf(mic);
  ASSERT_GE(token.size(), 16u);
  const Bytes trailer(token.end() - 16, token.end());
  EXPECT_EQ(trailer[0], 3);
  EXPECT_EQ(trailer[1], 8);
  EXPECT_EQ(trailer[3], 2);
  // Sequence number 2: the logon text's wrap took 1.
  EXPECT_EQ(Bytes(trailer.begin() + 8, trailer.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
  // Verified with QOP 2's state; the number 2 where 1 is expected is a gap.
  ctx()->peerSeqNum = 2;
  qxgss_qop_t qop = 9;
  EXPECT_EQ(ldapv3_verify_mic(&minor, m_ctx, &msg, &mic, &qop), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(qop, 2u);
  // The same MIC checked as if it named QOP 1 fails.
  Bytes other = token;
  other[other.size() - 13] = 1;
  qxgss_buffer_desc otherBuf{other.size(), other.data()};
  ctx()->peerSeqNum = 2;
  EXPECT_NE(ldapv3_verify_mic(&minor, m_ctx, &msg, &otherBuf, &qop), GSS_S_COMPLETE);
  gssp_release_buffer(nullptr, &mic);
  OM_uint32 max = 7;
  EXPECT_EQ(ldapv3_wrap_size_limit(&minor, m_ctx, 1, 0, 15, &max), GSS_S_COMPLETE);
  EXPECT_EQ(max, 0u);
  EXPECT_EQ(ldapv3_wrap_size_limit(&minor, m_ctx, 1, 4, 100, &max), GSS_S_BAD_QOP);
  EXPECT_EQ(minor, 0xe3000227u);
  qxgss_buffer_desc text{0, nullptr};
  ASSERT_EQ(ldapv3_display_status(&minor, 0xa300022au, 0, nullptr, nullptr, &text), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(text.value), text.length), "QXGSS config file: System FQDN is missing.");
  gssp_release_buffer(nullptr, &text);
}

TEST_F(LdapTest, ProtectionRefusedBeforeKeys) {
  Bytes t1;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &t1, &minor), GSS_S_CONTINUE_NEEDED);
  qxgss_buffer_desc msg{3, const_cast<char*>("abc")}, out{0, nullptr};
  int conf = 0;
  EXPECT_EQ(ldapv3_wrap(&minor, m_ctx, 1, 0, &msg, &conf, &out), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000225u);
  EXPECT_EQ(ldapv3_unwrap(&minor, nullptr, &msg, &out, &conf, nullptr),
            GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT);
  EXPECT_EQ(minor, 0xe300021eu);
  qxgss_buffer_desc token{0, nullptr};
  EXPECT_EQ(ldapv3_export_sec_context(&minor, &m_ctx, &token), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000225u);
  EXPECT_NE(m_ctx, nullptr);
  // A missing token while keys are awaited.
  EXPECT_EQ(step({}, nullptr, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001f6u);
}
}  // namespace

namespace {
// Four QOPs of 128, 192, 256 and 128 bits take the secret's bytes 0, 16,
// 40 and 72; a secret shorter than 88 bytes is refused before any key is
// set, never keyed past its end.
TEST(LdapStatic, KeySlicesLieInsideTheSecret) {
  AlgQOPEx entries[4] = {};
  const std::uint32_t bits[4] = {128, 192, 256, 128};
  for (int i = 0; i < 4; ++i) entries[i].legacyQOP = AlgQOP{1, 2, 4, bits[i], 1, 1, 0, 0};
  LdapSecCtxDescStruct c{};
  c.pAlgQopEx = entries;
  c.algQopCount = 4;
  c.cbPKeySize = 88;
  const std::uint32_t wantOffset[4] = {0, 16, 40, 72};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t off = 99, len = 0;
    ASSERT_TRUE(ldapv3_INT_keyslice(c, i, &off, &len));
    EXPECT_EQ(off, wantOffset[i]);
    EXPECT_EQ(len, bits[i] / 8);
  }
  c.cbPKeySize = 87;
  std::uint32_t off = 0, len = 0;
  EXPECT_TRUE(ldapv3_INT_keyslice(c, 2, &off, &len));
  EXPECT_FALSE(ldapv3_INT_keyslice(c, 3, &off, &len));
  OM_uint32 minor = 0;
  EXPECT_EQ(ldapv3_INT_setalgctx(&minor, &c), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001f9u);
  for (AlgCtx a : c.pAlgCtx) EXPECT_EQ(a, nullptr);
  // The legacy level: 16 bytes from the start.
  LdapSecCtxDescStruct legacy{};
  const AlgQOP aes128ofb{1, 2, 4, 128, 4, 4, 0, 0};
  legacy.pLegacyAlgQop = &aes128ofb;
  legacy.cbPKeySize = 80;
  ASSERT_TRUE(ldapv3_INT_keyslice(legacy, 0, &off, &len));
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_FALSE(ldapv3_INT_keyslice(legacy, 1, &off, &len));
}
}  // namespace

namespace {
TEST_F(LdapTest, MechanismIgnoresQopRefusesANewContext) {
  const std::uint32_t saved = ldapv3_fMechanismIgnoresQop;
  ldapv3_fMechanismIgnoresQop = 1;
  Bytes t1;
  OM_uint32 minor = 0;
  EXPECT_EQ(step({}, &t1, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000ecu);
  EXPECT_EQ(m_ctx, nullptr);
  ldapv3_fMechanismIgnoresQop = saved;
  // Without a credential nothing starts.
  qxgss_ctx_id_t c = nullptr;
  EXPECT_EQ(ldapv3_init_sec_context(&minor, nullptr, &c, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
            GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, 0xe3000206u);
  EXPECT_EQ(c, nullptr);
}
}  // namespace
