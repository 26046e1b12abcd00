// The JWT mechanism's initiator against a server played by the test: the
// server's DH key pair, QOP parcel and ServerInfoToken are made here (the
// token laid out byte by byte), and the server opens the client's payload
// with the key slice it cut from its own copy of the secret. Also the
// tokens byte for byte, refusals of malformed server tokens, message
// protection with sequence checks, credentials and status texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algapi/algapi.h"
#include "algapi/algdh.h"
#include "gssp2jwt/jwt.h"
#include "gssp2jwt/jwt_context.h"
#include "gssp2jwt/jwt_tokens.h"
#include "qvel/qvelcrypto.h"
#include "qvel/qveltoken.h"
#include "qxgss/gssp_crypt.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_configure.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A descriptor with a null value gives an empty vector whatever its length says, so a released or
// never filled buffer compares as "no bytes" and is never dereferenced.
Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Owns what a mechanism call allocates into it and frees it at scope end, which also covers a
// failed ASSERT that returns early. A test that fills the same Buffer twice has to release it in
// between, because the destructor sees just the last allocation.
struct Buffer {
  qxgss_buffer_desc b{0, nullptr};
  ~Buffer() { gssp_release_buffer(nullptr, &b); }
  Bytes bytes() const { return bytesOf(b); }
};

// One DER element of the private class: identifier, definite length
// (short form below 128, else 0x8n and n big-endian bytes), contents.
Bytes tlv(unsigned char id, const Bytes& content) {
  // The identifier is written as given, so a caller picks both the tag and the primitive or
  // constructed form: 0xC1 and 0xE1 differ in bit 0x20 alone. At most two length octets are
  // written, so contents must stay below 65536 bytes. Examples: 5 bytes give 05, 200 bytes give 81
  // C8, 267 bytes give 82 01 0B.
  Bytes r{id};
  const std::size_t n = content.size();
  if (n < 128) {
    r.push_back(static_cast<unsigned char>(n));
  } else if (n < 256) {
    r.insert(r.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    r.insert(r.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  r.insert(r.end(), content.begin(), content.end());
  return r;
}
// Joins finished elements without adding a length, so the result is normally the contents for an
// enclosing tlv() call.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// The header a server sends: version 1, message type 2, server, capability
// word 0x15 (travelling byte-reversed), request flags 0.
const Bytes kServerHeader = {0xE0, 0x12, 0xC0, 0x01, 0x01, 0xC1, 0x01, 0x02, 0xC2, 0x01, 0x01,
                             0xC3, 0x04, 0x15, 0x00, 0x00, 0x00, 0xC4, 0x01, 0x00};

// The server side of the exchange, built from the algorithm and qvel
// layers directly.
struct FakeServer {
  // P and G are copies of the configured 2048-bit group and pub is this server's public value, all
  // 256 bytes. Tests cut or swap them when they build tokens the client must refuse.
  Bytes P, G, pub;
  AlgDHCtx dh = nullptr;
  Bytes parcel;
  // Allocated by gssp_calculate_qops along with count and freed with std::free in the destructor.
  // keyFrom reads the four key sizes from it.
  AlgQOPEx* qops = nullptr;
  std::uint32_t count = 0;
  Bytes secret;
  // alg and qvel are indexed by QOP number and stay null until keyFrom runs, so the destructor has
  // to cope with a server that was never keyed.
  AlgCtx alg[4] = {};
  QvelSecCtx_t qvel[4] = {};
  std::uint64_t seq = 1;

  // Reads jwt_mechprops, which has to be filled by then. That holds because the fixture contains
  // the server as a member, and googletest runs SetUpTestSuite before it constructs the first
  // fixture object.
  FakeServer() {
    P.assign(jwt_mechprops->DHKeyP2048.Data, jwt_mechprops->DHKeyP2048.Data + jwt_mechprops->DHKeyP2048.Length);
    G.assign(jwt_mechprops->DHKeyG2048.Data, jwt_mechprops->DHKeyG2048.Data + jwt_mechprops->DHKeyG2048.Length);
    ALG_uint32 st = 0;
    // The size is given in bits: 256 bytes of P make 2048.
    dh = AlgDH_Allocate(static_cast<ALG_uint32>(P.size() * 8), &st);
    EXPECT_NE(dh, nullptr);
    EXPECT_TRUE(AlgDH_SetDHKey(dh, ALG_DH_KEY_P, P.data(), static_cast<ALG_uint32>(P.size()), &st));
    EXPECT_TRUE(AlgDH_SetDHKey(dh, ALG_DH_KEY_G, G.data(), static_cast<ALG_uint32>(G.size()), &st));
    EXPECT_TRUE(AlgDH_GenerateKey(dh, &st));
    pub.resize(P.size());
    // In and out: the room in pub on the way in, the bytes written on the way out.
    ALG_uint32 n = static_cast<ALG_uint32>(pub.size());
    EXPECT_TRUE(AlgDH_GetDHKey(dh, ALG_DH_KEY_PUBLIC, pub.data(), &n, &st));
    gssp_cipher_suites_desc suites{0, nullptr};
    OM_uint32 minor = 0;
    // The same call yields the parcel the client puts into its first token, so both sides start
    // from one list of suites and the QOPs computed from it match.
    EXPECT_EQ(gssp_get_offered_cipher_suites(&minor, &suites), GSS_S_COMPLETE);
    gssp_qop_parcel_desc out{0, nullptr};
    EXPECT_EQ(gssp_calculate_qops(&minor, jwt_oid, &suites, &out, &count, &qops), GSS_S_COMPLETE);
    // The parcel is copied into a vector because the C buffer is freed two lines down; token()
    // needs the bytes for as long as the server lives.
    parcel.assign(static_cast<unsigned char*>(out.qopparcel), static_cast<unsigned char*>(out.qopparcel) + out.length);
    std::free(out.qopparcel);
    std::free(suites.ciphersuites);
  }
  // The qvel contexts go first, since each was initialised over the alg context of the same index.
  // The delete call is made for all four slots, null ones included, while the alg and DH contexts
  // are tested for null here.
  ~FakeServer() {
    for (auto& q : qvel) QvelSecCtx_delete_f(JWT_INT_mapper, nullptr, &q);
    for (AlgCtx a : alg)
      if (a != nullptr) AlgINIT_FreeContext(a, nullptr);
    if (dh != nullptr) AlgDH_Free(dh, nullptr);
    std::free(qops);
  }

  // Builds E1 { C0 01 00, E1 { C0 p, C1 g, C2 y } }. An empty argument leaves its item out
  // altogether instead of writing a zero-length one, which is how the refusal tests get a token
  // with no P, no G or no public key. With all three empty the inner element becomes E1 00.
  Bytes keyExchange(const Bytes& p, const Bytes& g, const Bytes& y) const {
    Bytes dhItems;
    if (!p.empty()) dhItems = cat({dhItems, tlv(0xC0, p)});
    if (!g.empty()) dhItems = cat({dhItems, tlv(0xC1, g)});
    if (!y.empty()) dhItems = cat({dhItems, tlv(0xC2, y)});
    return tlv(0xE1, cat({{0xC0, 0x01, 0x00}, tlv(0xE1, dhItems)}));
  }
  // The ServerInfoToken in the order header, key exchange, QOP parcel. The outer tag is E1,
  // between the client's E0 for its first message and E2 for its last.
  Bytes token() const {
    return tlv(0xE1, cat({kServerHeader, keyExchange(P, G, pub), tlv(0xC2, parcel)}));
  }

  // Keys the server's side from the client's public key: the slices are
  // cut here from the start of the secret, one after the other.
  void keyFrom(const Bytes& clientPub) {
    // The function returns void because the ASSERT macros need it. A failed one leaves keyFrom but
    // not the calling test, which would go on with some contexts still null.
    ALG_uint32 st = 0;
    ASSERT_TRUE(AlgDH_ComputeKey(dh, clientPub.data(), static_cast<ALG_uint32>(clientPub.size()), &st));
    // The secret is given as many bytes as the prime. The slices below are counted from its first
    // byte, so both sides must hold it in this same full-width form.
    secret.resize(P.size());
    ALG_uint32 n = static_cast<ALG_uint32>(secret.size());
    ASSERT_TRUE(AlgDH_GetDHKey(dh, ALG_DH_KEY_SECRET, secret.data(), &n, &st));
    // alg and qvel have room for exactly four entries, and the loop below runs over four.
    ASSERT_EQ(count, 4u);
    std::size_t off = 0;
    for (int i = 0; i < 4; ++i) {
      const AlgQOP& q = qops[i].legacyQOP;
      // Key size is in bits, the slice in bytes: a 192-bit key takes 24. The next slice starts
      // where this one ends, so a different QOP order or size would shift every later key away
      // from the client's.
      const std::size_t len = q.iKeySize / 8;
      alg[i] = AlgINIT_AllocateContext(&q, &st);
      ASSERT_NE(alg[i], nullptr);
      // The cipher and digest setup get the slice's start with all the bytes that remain after it,
      // and take the key size from q. The qvel context further down is given a key of exactly len
      // bytes instead.
      ASSERT_TRUE(AlgCIPHER_InitializeContext(alg[i], &q, secret.data() + off,
                                              static_cast<ALG_int32>(secret.size() - off), &st));
      ASSERT_TRUE(AlgDIGEST_SetKeyInDigestCtx(alg[i], &q, secret.data() + off,
                                              static_cast<ALG_uint32>(secret.size() - off), &st));
      qxgss_buffer_desc key{len, secret.data() + off};
      OM_uint32 minor = 0;
      // 0x15 is the capability word that kServerHeader announces, so the context is set up for the
      // same capabilities the client was told of.
      ASSERT_EQ(QvelSecCtx_init_f(JWT_INT_mapper, &minor, alg[i], &q, &key, 0x15, &qvel[i]), GSS_S_COMPLETE);
      off += len;
    }
  }

  // Opens a DER wrap token sent by the client; returns the header too.
  OM_uint32 open(const Bytes& token, Bytes* pOut, Qx2TokenHdr* pHdr) {
    // The descriptor has no const form, hence the cast; the token is input here.
    qxgss_buffer_desc in{token.size(), const_cast<unsigned char*>(token.data())};
    qxgss_buffer_desc msg{0, nullptr}, mac{0, nullptr}, tag{0, nullptr}, out{0, nullptr};
    OM_uint32 minor = 0;
    // The token is split into message, header, MAC and tag first, because the header names the QOP
    // and with it the key context the unwrap has to use. If the split fails the unwrap is skipped
    // and *pOut comes out empty.
    OM_uint32 major = Qvel_ASN1_DecodeWrapToken(&minor, &msg, pHdr, &mac, &tag, &in);
    if (major == GSS_S_COMPLETE) {
      // Mind the order of the parts: the unwrap takes tag before MAC, the decoder above gives MAC
      // before tag.
      major = qvel_generic_new_unwrap_f(JWT_INT_mapper, &minor, qvel[QX2_INT_GetQOP(pHdr)], &msg, pHdr, &tag, &mac,
                                        &out);
    }
    *pOut = bytesOf(out);
    for (auto* b : {&msg, &mac, &tag, &out}) gssp_release_buffer(nullptr, b);
    return major;
  }

  // Seals s as the server would. The caller gives the sequence number, so a test can repeat, skip
  // or go back at will. With conf 0 the confidential flag is left out of the header and the text
  // travels in the clear.
  Bytes wrap(const std::string& s, std::uint64_t seqNum, int conf = 1, std::uint32_t qop = 0) {
    Qx2TokenHdr hdr;
    QX2_INT_BuildTokenHdr(3, QX2_MSG_WRAP_V3, 2, 1, 1, conf ? QX2_FLAG_CONFIDENTIAL : 0, qop, 0, seqNum, &hdr);
    qxgss_buffer_desc in{s.size(), const_cast<char*>(s.data())};
    qxgss_buffer_desc msg{0, nullptr}, mac{0, nullptr}, tag{0, nullptr}, out{0, nullptr};
    OM_uint32 minor = 0;
    // The wrap call hands back tag, MAC, message in that order, while the encoder below wants
    // message, header, MAC, tag. The parts have the same type, so the compiler would not notice a
    // swap.
    EXPECT_EQ(qvel_generic_new_wrap_f(JWT_INT_mapper, &minor, qvel[qop], &in, &hdr, &tag, &mac, &msg),
              GSS_S_COMPLETE);
    EXPECT_EQ(Qvel_ASN1_EncodeWrapToken(&minor, &msg, &hdr, &mac, &tag, &out), GSS_S_COMPLETE);
    Bytes r = bytesOf(out);
    for (auto* b : {&msg, &mac, &tag, &out}) gssp_release_buffer(nullptr, b);
    return r;
  }

  // Version and type can be set so that a test can produce a V1 trailer, which the mechanism has
  // to refuse. The defaults give the V3 form it accepts.
  Bytes mic(const std::string& s, std::uint64_t seqNum, std::uint32_t qop = 0, std::uint8_t version = 3,
            std::uint8_t type = QX2_MSG_MIC_V3) {
    Qx2TokenHdr hdr;
    QX2_INT_BuildTokenHdr(version, type, 2, 1, 1, 0, qop, 0, seqNum, &hdr);
    qxgss_buffer_desc in{s.size(), const_cast<char*>(s.data())};
    Buffer out;
    OM_uint32 minor = 0;
    EXPECT_EQ(qvel_generic_getmic_f(JWT_INT_mapper, &minor, qvel[qop], &in, &hdr, &out.b), GSS_S_COMPLETE);
    return out.bytes();
  }
};

// Each test gets a fresh credential, a client context that starts null and a server with its own
// key pair. The usual path is step() with no input, step() with the server's token, then keyFrom()
// on the public key in the client's answer; establish() does all three.
class JwtTest : public ::testing::Test {
 protected:
  // The library is configured once for the suite. The OID and the mechanism properties are checked
  // because the fixture's server and each step depend on them.
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
    ASSERT_NE(jwt_oid, nullptr);
    ASSERT_NE(jwt_mechprops, nullptr);
  }
  // Usage 1 is initiate. The result is not checked here; a failed acquire leaves m_cred null and
  // shows up in the first step.
  void SetUp() override { m_cred = acquire("token=" + m_token, 1); }
  void TearDown() override {
    OM_uint32 minor = 0;
    // The handle can be null here: some tests never start an exchange, and a first call that is
    // refused deletes the context itself.
    if (m_client != nullptr) JWT_delete_sec_context(&minor, &m_client, nullptr);
    if (m_cred != nullptr) JWT_release_cred(&minor, &m_cred);
  }

  // Judges just the import of the name. The outcome of the acquire goes back through pMajor and
  // pMinor, so one helper serves the tests that expect a credential and those that expect a
  // refusal.
  static qxgss_cred_id_t acquire(const std::string& logon, int usage, OM_uint32* pMajor = nullptr,
                                 OM_uint32* pMinor = nullptr) {
    qxgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
    qxgss_name_t name = nullptr;
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_import_name(&minor, &text, GSS_C_NT_QVEL_MECHDATA_UTF8, &name), GSS_S_COMPLETE);
    qxgss_cred_id_t cred = nullptr;
    OM_uint32 time = 0;
    OM_uint32 major = JWT_acquire_cred(&minor, name, 0, nullptr, usage, &cred, nullptr, &time);
    // The name is released with a null minor status, so minor still holds the acquire's code when
    // it is copied out below. The credential outlives the name it was made from.
    gssp_release_name(nullptr, &name);
    if (pMajor != nullptr) *pMajor = major;
    if (pMinor != nullptr) *pMinor = minor;
    return cred;
  }

  // One call of the initiator on the fixture's context. There are two ways to pass no token: an
  // empty vector gives a descriptor of length zero, fInput false gives a null descriptor pointer.
  // The first call creates m_client, later ones carry it on.
  OM_uint32 step(const Bytes& in, Bytes* pOut, OM_uint32* pMinor, OM_uint32* pFlags = nullptr,
                 OM_uint32 reqFlags = 0x30, bool fInput = true) {
    qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
    Buffer out;
    OM_uint32 flags = 0, time = 0;
    OM_uint32 major = JWT_init_sec_context(pMinor, m_cred, &m_client, nullptr, jwt_oid, reqFlags, 0, nullptr,
                                           fInput ? &input : nullptr, nullptr, &out.b, &flags, &time);
    if (pFlags != nullptr) *pFlags = flags;
    // COMPLETE is 0 and CONTINUE_NEEDED is 1, while errors sit in the high bits, so this
    // comparison picks the two successful outcomes. For those the lifetime must be reported as
    // indefinite, 0xffffffff.
    if (major <= GSS_S_CONTINUE_NEEDED) {
      EXPECT_EQ(time, 0xffffffffu);
    }
    *pOut = out.bytes();
    return major;
  }

  // The whole exchange; the server is keyed from the client's last token.
  void establish() {
    // ASSERT failures in here return from establish alone; the calling test carries on and fails
    // at its next check.
    OM_uint32 minor = 0;
    ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
    OM_uint32 flags = 0;
    ASSERT_EQ(step(m_server.token(), &m_t3, &minor, &flags), GSS_S_COMPLETE) << std::hex << minor;
    EXPECT_EQ(minor, JWT_S_SUCCESS);
    // 0xb0 is the requested 0x30 (confidentiality and integrity) plus 0x80, the GSS-API flag
    // saying that message protection is ready.
    EXPECT_EQ(flags, 0xb0u);
    // Header (20), key exchange (4 + 3 + 4 + 4 + 256), then the payload.
    ASSERT_GT(m_t3.size(), 4u + 20u + 271u);
    // The first 4 bytes are the outer E2 82 hh ll; a token longer than 295 bytes always needs that
    // two-octet length. Adding 20 for the header and 15 for the key exchange prefixes puts the
    // public key at bytes 39 to 294.
    m_server.keyFrom(Bytes(m_t3.begin() + 4 + 20 + 15, m_t3.begin() + 4 + 20 + 15 + 256));
  }

  // Looks behind the opaque handle so that tests can check state the API does not report, such as
  // sequence numbers and the completion status. It is valid only while m_client is not null.
  JwtSecCtx_int_t ctx() const { return reinterpret_cast<JwtSecCtx_int_t>(m_client); }

  // Returns the major status untouched for the caller to judge. The text is assigned on failure
  // too, so a refused token leaves an empty string and not the previous message.
  OM_uint32 unwrap(const Bytes& token, std::string* pOut, OM_uint32* pMinor) {
    qxgss_buffer_desc in{token.size(), const_cast<unsigned char*>(token.data())};
    Buffer out;
    int conf = -1;
    qxgss_qop_t qop = 99;
    OM_uint32 major = JWT_unwrap(pMinor, m_client, &in, &out.b, &conf, &qop);
    Bytes b = out.bytes();
    pOut->assign(b.begin(), b.end());
    return major;
  }

  // SetUp puts this in the logon text, and other tests look for it byte for byte as the decrypted
  // payload and as the deciphered credential.
  std::string m_token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyMSJ9.";
  qxgss_cred_id_t m_cred = nullptr;
  qxgss_ctx_id_t m_client = nullptr;
  // Declared after the handles but independent of them: it shares nothing with the client except
  // the bytes of the tokens.
  FakeServer m_server;
  // The client's two messages, first and third of the exchange; the second is the server's.
  Bytes m_t1, m_t3;
};

// ---------------------------------------------------------------- tokens

TEST_F(JwtTest, ClientInfoTokenLaidOutByHand) {
  OM_uint32 minor = 0, flags = 0;
  ASSERT_EQ(step({}, &m_t1, &minor, &flags), GSS_S_CONTINUE_NEEDED);
  // An unfinished exchange has a minor code of its own, different from JWT_S_SUCCESS, which comes
  // with the last step.
  EXPECT_EQ(minor, 0x23000463u);
  EXPECT_EQ(flags, 0x30u);
  gssp_cipher_suites_desc suites{0, nullptr};
  // Asks for the suites again, independently of the client, so the parcel inside the token is
  // compared with a second copy and not with itself.
  ASSERT_EQ(gssp_get_offered_cipher_suites(&minor, &suites), GSS_S_COMPLETE);
  const Bytes parcel(static_cast<unsigned char*>(suites.ciphersuites),
                     static_cast<unsigned char*>(suites.ciphersuites) + suites.length);
  std::free(suites.ciphersuites);
  // Version 1, message type 1, client, capability word 0x15, flags 0x30.
  const Bytes header = {0xE0, 0x12, 0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x00,
                        0xC3, 0x04, 0x15, 0x00, 0x00, 0x00, 0xC4, 0x01, 0x30};
  // Outer tag E0, then the 20-byte header, then the offered suites as item C1. Comparing the whole
  // vector also rules out trailing bytes.
  EXPECT_EQ(m_t1, tlv(0xE0, cat({header, tlv(0xC1, parcel)})));
  EXPECT_EQ(ctx()->fCompletionStatus, JWT_CTX_CLIENT_INFO_SENT);
}

TEST_F(JwtTest, RequestFlagsAboveSevenBitsTravelAsOneOctet) {
  OM_uint32 minor = 0;
  // 0x1b2 does not fit in one octet: the 0x100 bit is dropped and B2 remains. A signed DER INTEGER
  // would need a leading 00 for B2, and this field is sent without one.
  ASSERT_EQ(step({}, &m_t1, &minor, nullptr, 0x1b2), GSS_S_CONTINUE_NEEDED);
  // Only the low byte, as the one-octet INTEGER B2.
  const Bytes tail = {0xC4, 0x01, 0xB2};
  // Skips the outer identifier and length: 2 bytes for a short length, 3 after 0x81, 4 after 0x82.
  // The flags item is the last three bytes of the 20-byte header, so it starts 17 further on.
  const std::size_t at = m_t1[1] < 0x80 ? 2 : 2 + (m_t1[1] & 0x7f);
  EXPECT_EQ(Bytes(m_t1.begin() + at + 17, m_t1.begin() + at + 20), tail);
}

TEST_F(JwtTest, EncryptedJwtLaidOutByHandAndOpensToThePayload) {
  OM_uint32 minor = 0;
  // Request flags 0 here, so the last item of the header below is C4 01 00 and not the 30 of the
  // default.
  ASSERT_EQ(step({}, &m_t1, &minor, nullptr, 0), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(step(m_server.token(), &m_t3, &minor, nullptr, 0), GSS_S_COMPLETE) << std::hex << minor;
  // E2 82 hh ll, then the header: version 3, message type 1, client,
  // capability word 1, flags 0.
  ASSERT_GT(m_t3.size(), 300u);
  EXPECT_EQ(m_t3[0], 0xE2);
  EXPECT_EQ(m_t3[1], 0x82);
  // The two length octets are big-endian and count what follows the 4-byte prefix.
  EXPECT_EQ(std::size_t{m_t3[2]} << 8 | m_t3[3], m_t3.size() - 4);
  const Bytes header = {0xE0, 0x12, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x00,
                        0xC3, 0x04, 0x01, 0x00, 0x00, 0x00, 0xC4, 0x01, 0x00};
  EXPECT_EQ(Bytes(m_t3.begin() + 4, m_t3.begin() + 24), header);
  // Key exchange: type 0 and the 256-byte public key alone (no P, no G).
  const Bytes kx = {0xE1, 0x82, 0x01, 0x0B, 0xC0, 0x01, 0x00, 0xE1, 0x82, 0x01, 0x04, 0xC2, 0x82, 0x01, 0x00};
  // The lengths nest: the key item is 4 + 256 = 260 = 0x104 bytes, and the whole exchange is 3 + 4
  // + 260 = 267 = 0x10B. P and G are left out since the server sent them itself.
  EXPECT_EQ(Bytes(m_t3.begin() + 24, m_t3.begin() + 39), kx);
  const Bytes clientPub(m_t3.begin() + 39, m_t3.begin() + 39 + 256);
  // The payload: item 2 holding a DER wrap token.
  std::size_t at = 39 + 256;
  // Byte 295, straight after the public key.
  ASSERT_EQ(m_t3[at], 0xC2);
  // The payload's size depends on the JWT and on the cipher's overhead, so each of the three
  // length forms is handled. In the long forms the first length octet is 0x81 or 0x82 and the real
  // size follows it.
  std::size_t len = m_t3[at + 1], hdrLen = 2;
  if (len == 0x81) {
    len = m_t3[at + 2], hdrLen = 3;
  } else if (len == 0x82) {
    len = std::size_t{m_t3[at + 2]} << 8 | m_t3[at + 3], hdrLen = 4;
  }
  // The payload must end exactly where the token ends, with nothing after it.
  ASSERT_EQ(at + hdrLen + len, m_t3.size());
  const Bytes wrapped(m_t3.begin() + at + hdrLen, m_t3.end());

  // Has to come before open(), which needs the context this creates.
  m_server.keyFrom(clientPub);
  Bytes payload;
  Qx2TokenHdr hdr;
  ASSERT_EQ(m_server.open(wrapped, &payload, &hdr), GSS_S_COMPLETE);
  EXPECT_EQ(QX2_INT_GetVersion(&hdr), 3);
  EXPECT_EQ(QX2_INT_GetMsgType(&hdr), QX2_MSG_WRAP_V3);
  EXPECT_EQ(QX2_INT_GetFlags(&hdr), QX2_FLAG_CONFIDENTIAL);
  EXPECT_EQ(QX2_INT_GetQOP(&hdr), 0u);
  // The encrypted payload uses up the client's sequence number 1, which is why the first message
  // wrapped after an exchange carries 2.
  EXPECT_EQ(QX2_INT_GetSequenceNumber(&hdr), 1u);
  // E0 { C0 token } and nothing else.
  EXPECT_EQ(payload, tlv(0xE0, tlv(0xC0, bytesOf(m_token))));
  EXPECT_EQ(ctx()->mySeqNum, 2u);
}

// An extra buffer that is null or empty adds no item, and both give the same seven bytes. With
// three extra bytes the length is (2 + 3) + (2 + 3) = 0x0A and they follow as item C1.
TEST(JwtTokens, PayloadLaidOutByHand) {
  const std::string tok = "abc";
  qxgss_buffer_desc t{3, const_cast<char*>(tok.data())};
  Buffer out;
  OM_uint32 minor = 0;
  ASSERT_EQ(JWT_EncodeEncryptedPayload(&minor, &t, nullptr, &out.b), GSS_S_COMPLETE);
  EXPECT_EQ(out.bytes(), (Bytes{0xE0, 0x05, 0xC0, 0x03, 'a', 'b', 'c'}));
  // Frees the first result before the same descriptor is filled again; otherwise that allocation
  // would be lost.
  gssp_release_buffer(nullptr, &out.b);
  qxgss_buffer_desc empty{0, nullptr};
  ASSERT_EQ(JWT_EncodeEncryptedPayload(&minor, &t, &empty, &out.b), GSS_S_COMPLETE);
  EXPECT_EQ(out.bytes(), (Bytes{0xE0, 0x05, 0xC0, 0x03, 'a', 'b', 'c'}));
  gssp_release_buffer(nullptr, &out.b);
  unsigned char extra[] = {1, 2, 3};
  qxgss_buffer_desc e{3, extra};
  ASSERT_EQ(JWT_EncodeEncryptedPayload(&minor, &t, &e, &out.b), GSS_S_COMPLETE);
  EXPECT_EQ(out.bytes(), (Bytes{0xE0, 0x0A, 0xC0, 0x03, 'a', 'b', 'c', 0xC1, 0x03, 1, 2, 3}));
}

TEST(JwtTokens, EncodersRefuseMissingContentAndLeaveTheBufferEmpty) {
  EncryptedJwtTokenDescStruct t{};
  unsigned char key[4] = {1, 2, 3, 4};
  // The public key is filled in and the payload left empty, so the refusal is about the missing
  // payload. The key bytes live on the stack and the encoder does not take them over.
  t.KeyExchangeParams.DHParams.PeerPublicKey = gssp_keystring_desc{4, key};
  Buffer out;
  OM_uint32 minor = 0;
  EXPECT_EQ(Jwt_EncodeEncryptedJwt(&minor, t, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300044eu);
  // A refused encode must leave nothing for the caller to free.
  EXPECT_EQ(out.b.value, nullptr);
  EXPECT_EQ(out.b.length, 0u);
  ClientInfoTokenDescStruct c{};
  EXPECT_EQ(Jwt_EncodeClientInfoToken(&minor, c, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300044eu);
  qxgss_buffer_desc none{0, nullptr};
  EXPECT_EQ(JWT_EncodeEncryptedPayload(&minor, &none, nullptr, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300044eu);
}

// ---------------------------------------------------------------- server token decoding

struct Decoded {
  ServerInfoTokenDescStruct s{};
  OM_uint32 major = 0, minor = 0;
  // Decodes at once and keeps the status for the test to check. The structure starts zeroed and
  // the destructor hands it to the free function after a failed decode as well, so a decoder that
  // gives up half way must leave it in a state that can be freed.
  explicit Decoded(const Bytes& b) {
    qxgss_buffer_desc in{b.size(), b.empty() ? nullptr : const_cast<unsigned char*>(b.data())};
    major = Jwt_DecodeServerInfoToken(&minor, &in, &s);
  }
  ~Decoded() { JWT_INT_FreeServerInfoToken(&s); }
};

TEST_F(JwtTest, ServerHeaderReadWhateverTheOrderAndCapabilityWidth) {
  // One-byte values are enough here: the decoder does not judge the size of the group, that is
  // left to the second step of the exchange.
  const Bytes kx = m_server.keyExchange({0x17}, {0x05}, {0x09});
  // Items in reverse order; capability item one octet 15.
  const Bytes hdr = {0xE0, 0x0F, 0xC4, 0x01, 0x80, 0xC3, 0x01, 0x15, 0xC2, 0x01,
                     0x01, 0xC1, 0x01, 0x02, 0xC0, 0x01, 0x01};
  // The parts of the outer element are reversed too: parcel, key exchange, header. Items are found
  // by their tag and not by their position.
  Decoded d(tlv(0xE1, cat({tlv(0xC2, {0xAA}), kx, hdr})));
  ASSERT_EQ(d.major, GSS_S_COMPLETE) << std::hex << d.minor;
  EXPECT_EQ(d.s.TokenHeader.version, 1);
  EXPECT_EQ(d.s.TokenHeader.msgType, 2);
  EXPECT_EQ(d.s.TokenHeader.clientOrServer, 1);
  EXPECT_EQ(d.s.TokenHeader.requestFlags, 0x80);
  // The number is read and then byte-reversed. Four octets 15 00 00 00 give 0x15, as in the
  // genuine token below; a single octet 15 is 0x00000015 and reverses to 0x15000000.
  EXPECT_EQ(d.s.TokenHeader.capabilities, 0x15000000u);
  EXPECT_EQ(d.s.QOPParcel.length, 1u);
  Decoded full(m_server.token());
  ASSERT_EQ(full.major, GSS_S_COMPLETE);
  EXPECT_EQ(full.s.TokenHeader.capabilities, 0x15u);
  EXPECT_EQ(full.s.KeyExchangeParams.DHParams.P.Length, 256u);
}

TEST_F(JwtTest, MalformedServerTokensRefused) {
  // A well-formed exchange and parcel shared by the cases, so that each token differs from a good
  // one in a single respect.
  const Bytes kx = m_server.keyExchange({0x17}, {0x05}, {0x09});
  const Bytes qop = tlv(0xC2, {0xAA});
  struct Case {
    const char* what;
    Bytes token;
    OM_uint32 minor;
  };
  // The minor codes separate the kinds of fault: ...fb when a required item is absent or has
  // another tag, ...f9 for a primitive element where a constructed one belongs, ...fa for the
  // reverse, and a code of its own for each empty container. A minor of 0 in a row stands for
  // ...fb.
  const Case cases[] = {
      {"no G", tlv(0xE1, cat({kServerHeader, m_server.keyExchange({0x17}, {}, {0x09}), qop})), 0xe10000fbu},
      {"no P", tlv(0xE1, cat({kServerHeader, m_server.keyExchange({}, {0x05}, {0x09}), qop})), 0xe10000fbu},
      {"no public key", tlv(0xE1, cat({kServerHeader, m_server.keyExchange({0x17}, {0x05}, {}), qop})),
       0xe10000fbu},
      {"no QOP parcel", tlv(0xE1, cat({kServerHeader, kx})), 0xe10000fbu},
      {"no header", tlv(0xE1, cat({kx, qop})), 0xe10000fbu},
      {"outer tag 0", tlv(0xE0, cat({kServerHeader, kx, qop})), 0xe10000fbu},
      {"outer item", tlv(0xC1, cat({kServerHeader, kx, qop})), 0xe10000f9u},
      {"empty ServerInfoToken", {0xE1, 0x00}, 0xe3000454u},
      {"empty header", tlv(0xE1, cat({{0xE0, 0x00}, kx, qop})), 0xe3000453u},
      {"empty key exchange", tlv(0xE1, cat({kServerHeader, {0xE1, 0x00}, qop})), 0xe3000455u},
      {"empty DH", tlv(0xE1, cat({kServerHeader, {0xE1, 0x05, 0xC0, 0x01, 0x00, 0xE1, 0x00}, qop})), 0xe3000456u},
      {"header missing flags", tlv(0xE1, cat({Bytes(kServerHeader.begin(), kServerHeader.end() - 3), kx, qop})), 0},
      {"QOP parcel as sequence", tlv(0xE1, cat({kServerHeader, kx, {0xE2, 0x00}})), 0xe10000fau},
  };
  for (const Case& c : cases) {
    Bytes t = c.token;
    // The row's token just drops the last three bytes of the header and still claims 0x12 of
    // content, so the header would swallow bytes of the next element. Here it is rebuilt with
    // length 0x0F (18 - 3 = 15), which makes the missing item its one fault.
    if (std::string(c.what) == "header missing flags") {
      Bytes h(kServerHeader.begin(), kServerHeader.end() - 3);
      h[1] = 0x0F;
      t = tlv(0xE1, cat({h, kx, qop}));
    }
    Decoded d(t);
    EXPECT_EQ(d.major, GSS_S_FAILURE) << c.what;
    EXPECT_EQ(d.minor, c.minor != 0 ? c.minor : 0xe10000fbu) << c.what << std::hex << " " << d.minor;
  }
  // Cut short anywhere, the genuine token fails without reading past it.
  const Bytes full = m_server.token();
  // Every seventh prefix from the empty one on, which is passed with a null pointer. Each is
  // shorter than its outer length claims, or has no complete length at all.
  for (std::size_t n = 0; n < full.size(); n += 7) {
    Decoded d(Bytes(full.begin(), full.begin() + n));
    EXPECT_EQ(d.major, GSS_S_FAILURE) << n;
  }
}

TEST_F(JwtTest, KeyExchangeOtherThanDiffieHellmanDecodesButIsRefused) {
  const Bytes kx = tlv(0xE1, {0xC0, 0x01, 0x01});
  const Bytes token = tlv(0xE1, cat({kServerHeader, kx, tlv(0xC2, m_server.parcel)}));
  {
    // Decoding succeeds: a type other than 0 needs no DH block, and P stays empty. Refusing the
    // type is the job of the initiator's second step, checked below with the same bytes.
    Decoded d(token);
    ASSERT_EQ(d.major, GSS_S_COMPLETE);
    EXPECT_EQ(d.s.KeyExchangeParams.KeyExchangeType, 1);
    EXPECT_EQ(d.s.KeyExchangeParams.DHParams.P.Length, 0u);
  }
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(step(token, &m_t3, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000467u);
}

// ---------------------------------------------------------------- exchange

TEST_F(JwtTest, ExchangeCompletesAndSplitsTheSecretInOrder) {
  establish();
  JwtSecCtx_int_t c = ctx();
  EXPECT_EQ(c->fCompletionStatus, JWT_CTX_COMPLETE);
  EXPECT_EQ(c->fProtReady, 1u);
  EXPECT_EQ(c->peerCapabilities, 0x15u);
  // The secret is as long as the 2048-bit prime, 256 bytes.
  EXPECT_EQ(c->cbSharedKeySize, 256u);
  ASSERT_EQ(c->algQopCount, 4u);
  std::uint32_t expected = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t off = 0, len = 0;
    // The client's cut must follow the same rule as FakeServer::keyFrom: start where the previous
    // slice ended, take the QOP's key size in bytes.
    ASSERT_TRUE(JWT_INT_KeySlice(*c, i, 256, &off, &len));
    EXPECT_EQ(off, expected);
    EXPECT_EQ(len, c->pAlgQopEx[i].legacyQOP.iKeySize / 8);
    expected += len;
  }
  // Each QOP's message opens on the server keyed with its own slice.
  for (std::uint32_t qop = 0; qop < 4; ++qop) {
    const std::string s = "select " + std::to_string(qop);
    qxgss_buffer_desc in{s.size(), const_cast<char*>(s.data())};
    Buffer out;
    int conf = 0;
    OM_uint32 minor = 0;
    // Success here shows little by itself; it is the open() on the server, with a key cut
    // independently, that proves both sides hold the same slice.
    ASSERT_EQ(JWT_wrap(&minor, m_client, 1, qop, &in, &conf, &out.b), GSS_S_COMPLETE) << qop;
    EXPECT_EQ(conf, 1);
    Bytes plain;
    Qx2TokenHdr hdr;
    ASSERT_EQ(m_server.open(out.bytes(), &plain, &hdr), GSS_S_COMPLETE) << qop;
    EXPECT_EQ(plain, bytesOf(s));
    EXPECT_EQ(QX2_INT_GetQOP(&hdr), qop);
    // The payload took number 1, and the four QOPs share one counter, so QOP 0 goes out as 2 and
    // QOP 3 as 5.
    EXPECT_EQ(QX2_INT_GetSequenceNumber(&hdr), 2u + qop);
  }
  // A third call reports completion with an empty token.
  Bytes none;
  OM_uint32 minor = 0, flags = 0;
  // Calling again on a finished context is harmless: no token, no error, and the flags as they
  // were.
  EXPECT_EQ(step({}, &none, &minor, &flags), GSS_S_COMPLETE);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(flags, 0xb0u);
}

TEST(JwtKeys, SlicesFollowEachOtherAndMustFitTheSecret) {
  AlgQOPEx q[4] = {};
  // In bytes these are 16, 24, 32 and 16, so the offsets are 0, 16, 40 and 72 and the four need 88
  // bytes together.
  const std::uint32_t bits[4] = {128, 192, 256, 128};
  for (int i = 0; i < 4; ++i) q[i].legacyQOP.iKeySize = bits[i];
  JwtSecCtxDescStruct c{};
  c.pAlgQopEx = q;
  c.algQopCount = 4;
  const std::uint32_t want[4][2] = {{0, 16}, {16, 24}, {40, 32}, {72, 16}};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t off = 0, len = 0;
    ASSERT_TRUE(JWT_INT_KeySlice(c, i, 88, &off, &len));
    EXPECT_EQ(off, want[i][0]);
    EXPECT_EQ(len, want[i][1]);
  }
  std::uint32_t off = 0, len = 0;
  // The last slice covers bytes 72 to 87 and needs a secret of 88.
  EXPECT_FALSE(JWT_INT_KeySlice(c, 3, 87, &off, &len));  // one byte short
  // An offset is the sum of the sizes before it, so a zero size in entry 1 must also refuse slice
  // 2, whose start would otherwise be wrong.
  q[1].legacyQOP.iKeySize = 0;
  EXPECT_FALSE(JWT_INT_KeySlice(c, 2, 256, &off, &len));
  // Index 4 is one past the last of the four entries.
  EXPECT_FALSE(JWT_INT_KeySlice(c, 4, 256, &off, &len));
}

TEST_F(JwtTest, WeakOrMalformedGroupsRefused) {
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  const Bytes qop = tlv(0xC2, m_server.parcel);
  // A 1024-bit group: below the configured 2048-bit prime.
  Bytes p1024(m_server.P.begin(), m_server.P.begin() + 128);
  // As long as the shortened prime, so the key length agrees with the group and the size of the
  // prime is what gets refused.
  Bytes y1024(128, 0x11);
  EXPECT_EQ(step(tlv(0xE1, cat({kServerHeader, m_server.keyExchange(p1024, {0x05}, y1024), qop})), &m_t3, &minor),
            GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe10000c6u);
  // A public key shorter than the prime; a generator longer than it.
  const Bytes shortKey(m_server.pub.begin(), m_server.pub.end() - 1);
  // One byte short of the prime. The length has to match exactly; a shorter key is not padded.
  EXPECT_EQ(step(tlv(0xE1, cat({kServerHeader, m_server.keyExchange(m_server.P, m_server.G, shortKey), qop})),
                 &m_t3, &minor),
            GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe300045cu);
  // The value is just 5, but written in 257 bytes, one more than the prime. The check is on the
  // encoded length and not on the number.
  Bytes longG(257, 0);
  longG[256] = 5;
  EXPECT_EQ(step(tlv(0xE1, cat({kServerHeader, m_server.keyExchange(m_server.P, longG, m_server.pub), qop})),
                 &m_t3, &minor),
            GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe300045cu);
  // The context stays in its second state; the genuine token still works.
  EXPECT_EQ(ctx()->fCompletionStatus, JWT_CTX_CLIENT_INFO_SENT);
  EXPECT_EQ(ctx()->fProtReady, 0u);
  EXPECT_EQ(step(m_server.token(), &m_t3, &minor), GSS_S_COMPLETE) << std::hex << minor;
}

TEST_F(JwtTest, QopParcelOfThreeRefused) {
  gssp_cipher_suites_desc suites{0, nullptr};
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  // The first three children of the server's parcel only.
  Decoded whole(tlv(0xE1, cat({kServerHeader, m_server.keyExchange({1}, {1}, {1}), tlv(0xC2, m_server.parcel)})));
  ASSERT_EQ(whole.major, GSS_S_COMPLETE);
  const Bytes& parcel = m_server.parcel;
  // Steps over the parcel's own identifier and length to its first child, for the short and the
  // long length form alike.
  std::size_t at = parcel[1] < 0x80 ? 2 : 2 + (parcel[1] & 0x7f);
  Bytes children;
  for (int i = 0; i < 3; ++i) {
    std::size_t len = parcel[at + 1], hl = 2;
    // The comma makes both assignments depend on the if. Just the short and the 0x81 forms are
    // read, so a child of 256 bytes or more would be cut at the wrong place.
    if (len == 0x81) len = parcel[at + 2], hl = 3;
    children.insert(children.end(), parcel.begin() + at, parcel.begin() + at + hl + len);
    at += hl + len;
  }
  // Wrapped again under the parcel's own identifier with a fresh length, so the result is well
  // formed and differs in the number of children alone.
  const Bytes three = tlv(parcel[0], children);
  EXPECT_EQ(step(tlv(0xE1, cat({kServerHeader, m_server.keyExchange(m_server.P, m_server.G, m_server.pub),
                                tlv(0xC2, three)})),
                 &m_t3, &minor),
            GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000464u);
  std::free(suites.ciphersuites);
}

TEST_F(JwtTest, StepsWithTheWrongTokens) {
  OM_uint32 minor = 0;
  // A first call with an input token: the new context is deleted.
  EXPECT_EQ(step({1, 2, 3}, &m_t1, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe300045cu);
  EXPECT_EQ(m_client, nullptr);
  ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  // A second call without a token keeps the context for a later one.
  EXPECT_EQ(step({}, &m_t3, &minor, nullptr, 0x30, false), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe300045cu);
  // The empty descriptor is treated like the null pointer before it, and the context survives
  // both.
  EXPECT_EQ(step({}, &m_t3, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(step(m_server.token(), &m_t3, &minor), GSS_S_COMPLETE) << std::hex << minor;
}

TEST_F(JwtTest, NoCredentialOrNoHandle) {
  OM_uint32 minor = 0;
  Buffer out;
  EXPECT_EQ(JWT_init_sec_context(&minor, nullptr, &m_client, nullptr, jwt_oid, 0, 0, nullptr, nullptr, nullptr,
                                 &out.b, nullptr, nullptr),
            GSS_S_NO_CRED);
  EXPECT_EQ(minor, 0xe300045eu);
  // 0x20d0000 is two GSS-API codes in one: calling error 2 (inaccessible write) in the top byte
  // and routine error 13 (failure) below it. Without a place for the handle the call cannot begin.
  EXPECT_EQ(JWT_init_sec_context(&minor, m_cred, nullptr, nullptr, jwt_oid, 0, 0, nullptr, nullptr, nullptr, &out.b,
                                 nullptr, nullptr),
            0x20d0000u);
  EXPECT_EQ(minor, 0xe300044eu);
}

// ---------------------------------------------------------------- protection

TEST_F(JwtTest, RepliesAreCheckedForTheirSequence) {
  establish();
  OM_uint32 minor = 0;
  std::string s;
  // Kept in a variable so that exactly the same bytes can be presented twice.
  const Bytes first = m_server.wrap("first", 1);
  ASSERT_EQ(unwrap(first, &s, &minor), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(s, "first");
  EXPECT_EQ(minor, JWT_S_SUCCESS);
  // peerSeqNum is the number expected next, not the last one seen.
  EXPECT_EQ(ctx()->peerSeqNum, 2u);
  // The same token again: a duplicate.
  EXPECT_EQ(unwrap(first, &s, &minor), GSS_S_DUPLICATE_TOKEN);
  EXPECT_EQ(ctx()->peerSeqNum, 2u);
  // A skipped number: a gap; then an old one.
  EXPECT_EQ(unwrap(m_server.wrap("third", 3), &s, &minor), GSS_S_GAP_TOKEN);
  EXPECT_EQ(ctx()->peerSeqNum, 4u);
  // (Sent in the clear: the server's own layer never seals under a
  // number it has passed.)
  EXPECT_EQ(unwrap(m_server.wrap("second", 2, 0), &s, &minor), GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN);
  EXPECT_EQ(ctx()->peerSeqNum, 4u);
  // Another QOP, the same count: the expected number belongs to the context and not to the key.
  EXPECT_EQ(unwrap(m_server.wrap("fourth", 4, 0, 2), &s, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(s, "fourth");
}

TEST_F(JwtTest, TamperedAndMalformedRepliesRefused) {
  establish();
  OM_uint32 minor = 0;
  std::string s;
  Bytes t = m_server.wrap("reply", 1);
  // Flips one bit in the middle of an otherwise genuine token.
  t[t.size() / 2] ^= 0x01;
  EXPECT_EQ(unwrap(t, &s, &minor), GSS_S_FAILURE);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(unwrap({0x01}, &s, &minor), GSS_S_FAILURE);
  EXPECT_EQ(unwrap({}, &s, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300045cu);
  // Nothing moved the expected number: the genuine reply still opens.
  EXPECT_EQ(unwrap(m_server.wrap("reply", 1, 1, 1), &s, &minor), GSS_S_COMPLETE);
}

TEST_F(JwtTest, MicsBothWays) {
  establish();
  OM_uint32 minor = 0;
  const std::string m = "a message";
  qxgss_buffer_desc msg{m.size(), const_cast<char*>(m.data())};
  // The client's MIC: V3 header with the next sequence number, HMAC.
  Buffer tok;
  // QOP 1 here, so the check on the server's side below must use qvel[1].
  ASSERT_EQ(JWT_get_mic(&minor, m_client, 1, &msg, &tok.b), GSS_S_COMPLETE);
  Bytes b = tok.bytes();
  ASSERT_GE(b.size(), 16u);
  Qx2TokenHdr hdr;
  // The header is the last 16 bytes of the token and the MIC is what stands before it, so the two
  // are split by counting from the end.
  ASSERT_EQ(QX2_INT_ExtractHeader_f(b.data() + b.size() - 16, &hdr), 0);
  EXPECT_EQ(QX2_INT_GetVersion(&hdr), 3);
  EXPECT_EQ(QX2_INT_GetMsgType(&hdr), QX2_MSG_MIC_V3);
  EXPECT_EQ(QX2_INT_GetSequenceNumber(&hdr), 2u);
  qxgss_buffer_desc mic{b.size() - 16, b.data()};
  EXPECT_EQ(qvel_generic_verifymic_f(JWT_INT_mapper, &minor, m_server.qvel[1], &msg, &mic, &hdr), GSS_S_COMPLETE);
  // The server's MIC, checked with its sequence number.
  Bytes s1 = m_server.mic(m, 1, 3);
  qxgss_buffer_desc t1{s1.size(), s1.data()};
  qxgss_qop_t qop = 99;
  EXPECT_EQ(JWT_verify_mic(&minor, m_client, &msg, &t1, &qop), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(qop, 3u);
  // MICs pass the same sequence check as wrapped messages, so repeating one is reported although
  // its checksum still matches.
  EXPECT_EQ(JWT_verify_mic(&minor, m_client, &msg, &t1, &qop), GSS_S_DUPLICATE_TOKEN);
  // A legacy V1 MIC trailer is not taken, whatever the capability word.
  Bytes legacy = m_server.mic(m, 0, 0, 1, QX2_MSG_MIC_V1);
  qxgss_buffer_desc t2{legacy.size(), legacy.data()};
  EXPECT_EQ(JWT_verify_mic(&minor, m_client, &msg, &t2, &qop), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300045du);
  // An empty or short token has no header.
  qxgss_buffer_desc empty{0, nullptr};
  EXPECT_EQ(JWT_verify_mic(&minor, m_client, &msg, &empty, &qop), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe300045du);
  // 15 bytes, one fewer than the header takes.
  qxgss_buffer_desc shortTok{15, b.data()};
  EXPECT_EQ(JWT_verify_mic(&minor, m_client, &msg, &shortTok, &qop), GSS_S_DEFECTIVE_TOKEN);
}

TEST_F(JwtTest, ProtectionChecksInOrder) {
  OM_uint32 minor = 0;
  const std::string m = "x";
  qxgss_buffer_desc msg{1, const_cast<char*>(m.data())};
  Buffer out;
  int conf = 0;
  // 0x1080000 joins calling error 1 (inaccessible read) with routine error 8 (no context).
  EXPECT_EQ(JWT_wrap(&minor, nullptr, 1, 0, &msg, &conf, &out.b), 0x1080000u);
  EXPECT_EQ(minor, 0xe3000459u);
  ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  // The context exists but has no keys before the server's token has come, and this has a minor
  // code of its own.
  EXPECT_EQ(JWT_wrap(&minor, m_client, 1, 0, &msg, &conf, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300045au);
  ASSERT_EQ(step(m_server.token(), &m_t3, &minor), GSS_S_COMPLETE);
  // The QOPs run from 0 to 3, so 4 is the first invalid one.
  EXPECT_EQ(JWT_wrap(&minor, m_client, 1, 4, &msg, &conf, &out.b), GSS_S_BAD_QOP);
  EXPECT_EQ(minor, 0xe300045bu);
  EXPECT_EQ(JWT_wrap(&minor, m_client, 1, 0, &msg, &conf, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe300045cu);
  EXPECT_EQ(JWT_wrap(&minor, m_client, 1, 0, nullptr, &conf, &out.b), GSS_S_CALL_INACCESSIBLE_READ);
  OM_uint32 max = 7;
  // QOP 9 does not exist, yet the answer is success with a limit of 0: a size too small to carry
  // any message is answered before the QOP is looked at. With 1000 in the next call the bad QOP is
  // reported.
  EXPECT_EQ(JWT_wrap_size_limit(&minor, m_client, 1, 9, 15, &max), GSS_S_COMPLETE);
  EXPECT_EQ(max, 0u);
  EXPECT_EQ(JWT_wrap_size_limit(&minor, m_client, 1, 9, 1000, &max), GSS_S_BAD_QOP);
  EXPECT_EQ(JWT_wrap_size_limit(&minor, m_client, 1, 0, 1000, &max), GSS_S_COMPLETE);
  // The limit must be below the requested 1000, because the wrapping itself takes some of the
  // room.
  EXPECT_GT(max, 0u);
  EXPECT_LT(max, 1000u);
  EXPECT_EQ(JWT_get_mic(&minor, m_client, 0, &msg, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe3000458u);
}

// ---------------------------------------------------------------- credentials

TEST_F(JwtTest, CredentialKeepsTheTokenEnciphered) {
  auto* p = reinterpret_cast<Jwt_cred_id_int_t>(m_cred);
  ASSERT_NE(p, nullptr);
  const Bytes stored = bytesOf(p->CredToken);
  ASSERT_FALSE(stored.empty());
  // The search returning end() means the token appears nowhere in the stored bytes, not merely
  // that the two differ.
  EXPECT_EQ(std::search(stored.begin(), stored.end(), m_token.begin(), m_token.end()), stored.end());
  Buffer plain;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_decrypt_buffer(&minor, &p->CredToken, &plain.b), GSS_S_COMPLETE);
  EXPECT_EQ(plain.bytes(), bytesOf(m_token));
  // No clear copy of the logon text is kept as the credential's name.
  EXPECT_EQ(p->CredAddOn.PrincipalName, nullptr);
  OM_uint32 life = 0;
  qxgss_cred_usage_t usage = 9;
  qxgss_OID_set mechs = nullptr;
  // Starts as a non-null marker, so the null seen afterwards must have been written by the call.
  qxgss_name_t name = reinterpret_cast<qxgss_name_t>(1);
  ASSERT_EQ(JWT_inquire_cred(&minor, m_cred, &name, &life, &usage, &mechs), GSS_S_COMPLETE);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(life, 0xffffffffu);
  EXPECT_EQ(usage, 1);
  int present = 0;
  gssp_test_oid_set_member(&minor, jwt_oid, mechs, &present);
  EXPECT_EQ(present, 1);
  gssp_release_oid_set(&minor, &mechs);
}

TEST_F(JwtTest, CredentialRefusals) {
  struct Case {
    std::string logon;
    OM_uint32 minor;
  };
  // In order: the key given twice, the token missing, an unknown key beside a good token, and an
  // empty quoted token, which gets the same code as a missing one.
  const Case cases[] = {{"token=a token=b", 0xe300046fu},
                        {"user=x", 0xe300045fu},
                        {"token=a bogus=1", 0xe3000470u},
                        {"token=\"\"", 0xe300045fu}};
  for (const Case& c : cases) {
    OM_uint32 major = 0, minor = 0;
    qxgss_cred_id_t cred = acquire(c.logon, 1, &major, &minor);
    EXPECT_EQ(cred, nullptr) << c.logon;
    // Just the minor code is pinned down; any major other than success will do.
    EXPECT_NE(major, GSS_S_COMPLETE) << c.logon;
    EXPECT_EQ(minor, c.minor) << c.logon << std::hex << " " << minor;
  }
  // Accepting needs no token; initiating without a name does.
  OM_uint32 minor = 0;
  qxgss_cred_id_t cred = nullptr;
  // Usage 2 is accept, and it works without a name. Usage 1 is refused for the missing token, and
  // 3 is no known usage and has another code.
  EXPECT_EQ(JWT_acquire_cred(&minor, nullptr, 0, nullptr, 2, &cred, nullptr, nullptr), GSS_S_COMPLETE);
  EXPECT_NE(cred, nullptr);
  JWT_release_cred(&minor, &cred);
  EXPECT_EQ(JWT_acquire_cred(&minor, nullptr, 0, nullptr, 1, &cred, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300045fu);
  EXPECT_EQ(JWT_acquire_cred(&minor, nullptr, 0, nullptr, 3, &cred, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300045bu);
  // The handle is null by now, and releasing it is reported instead of being passed over as a
  // success.
  EXPECT_EQ(JWT_release_cred(&minor, &cred), GSS_S_NO_CRED);
  EXPECT_EQ(minor, 0xe300045eu);
}

// ---------------------------------------------------------------- table, queries, texts

TEST(JwtTable, TwentyThreeSlotsAndTheUnavailableOnes) {
  qxgss_ftn_table_struct* t = JWT_init();
  EXPECT_EQ(t->gssp_version, 1u);
  // Both calls must return the same table, so a caller may keep the pointer.
  EXPECT_EQ(JWT_init(), t);
  EXPECT_EQ(t->ftn_gssp_wrap, &JWT_wrap);
  EXPECT_EQ(t->ftn_gssp_export_sec_context, nullptr);
  EXPECT_EQ(t->ftn_gssp_add_cred, nullptr);
  OM_uint32 minor = 0;
  // Every argument but the minor status is null: the refusal comes before they are looked at.
  EXPECT_EQ(JWT_accept_sec_context(&minor, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
            GSS_S_UNAVAILABLE);
  EXPECT_EQ(minor, 0xe300044du);
  EXPECT_EQ(JWT_export_cred(nullptr, nullptr, nullptr), GSS_S_UNAVAILABLE);
  EXPECT_EQ(JWT_import_cred(nullptr, nullptr, nullptr, nullptr), GSS_S_UNAVAILABLE);
  EXPECT_EQ(JWT_inquire_imported_cred(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), GSS_S_UNAVAILABLE);
}

TEST_F(JwtTest, ContextQueries) {
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  OM_uint32 flags = 0, life = 0;
  int local = 0, open = 1;
  qxgss_name_t src = nullptr;
  // Asked in the middle of the exchange: no 0x80 in the flags and open still 0, while the local
  // side is already known to be the initiator. The same query after the last step shows both
  // changed.
  ASSERT_EQ(JWT_inquire_context(&minor, m_client, &src, nullptr, &life, nullptr, &flags, &local, &open),
            GSS_S_COMPLETE);
  EXPECT_EQ(flags, 0x30u);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(local, 1);
  Buffer text;
  ASSERT_EQ(gssp_extract_name(&minor, src, GSS_C_NT_ANONYMOUS, &text.b), GSS_S_COMPLETE);
  EXPECT_EQ(text.bytes(), bytesOf(std::string("<anonymous>")));
  // The name is handed over to the caller, who releases it.
  gssp_release_name(&minor, &src);
  ASSERT_EQ(step(m_server.token(), &m_t3, &minor), GSS_S_COMPLETE);
  ASSERT_EQ(JWT_inquire_context(&minor, m_client, nullptr, nullptr, nullptr, nullptr, &flags, nullptr, &open),
            GSS_S_COMPLETE);
  EXPECT_EQ(flags, 0xb0u);
  EXPECT_EQ(open, 1);
  Buffer props;
  EXPECT_EQ(JWT_inquire_properties_for_user(&minor, m_client, &props.b), GSS_S_COMPLETE);
  EXPECT_EQ(props.b.length, 0u);
  OM_uint32 t = 0;
  EXPECT_EQ(JWT_context_time(&minor, m_client, &t), GSS_S_COMPLETE);
  EXPECT_EQ(t, 0xffffffffu);
  EXPECT_EQ(JWT_context_time(&minor, m_client, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe300045bu);
  // A null handle is told apart from a successful delete.
  qxgss_ctx_id_t none = nullptr;
  EXPECT_EQ(JWT_delete_sec_context(&minor, &none, nullptr), GSS_S_NO_CONTEXT);
  EXPECT_EQ(minor, 0xe3000459u);
}

TEST_F(JwtTest, NameTypesAndQopNames) {
  OM_uint32 minor = 0;
  qxgss_OID_set set = nullptr;
  ASSERT_EQ(JWT_inquire_names_for_mech(&minor, nullptr, &set), GSS_S_COMPLETE);
  // An ASSERT, because the loop below reads five elements.
  ASSERT_EQ(set->count, 5u);
  const qxgss_OID want[] = {GSS_C_NT_QVEL_MECHDATA_ISO8859_1, GSS_C_NT_QVEL_MECHDATA_UTF8,
                            GSS_C_NT_QVEL_MECHDATA_UTF16, GSS_C_NT_QVEL_MECHDATA_UTF32,
                            GSS_C_NT_QVEL_MECHDATA_EBCDIC};
  for (int i = 0; i < 5; ++i) {
    // OIDs are compared by length and content; the set may hold copies, so the pointers say
    // nothing.
    EXPECT_EQ(set->elements[i].length, want[i]->length);
    EXPECT_EQ(std::memcmp(set->elements[i].elements, want[i]->elements, want[i]->length), 0);
  }
  gssp_release_oid_set(&minor, &set);
  const std::string high = "High";
  qxgss_buffer_desc h{high.size(), const_cast<char*>(high.data())};
  qxgss_qop_t q = 0;
  EXPECT_EQ(JWT_qop_string_to_int(&minor, jwt_oid, &h, &q), GSS_S_COMPLETE);
  EXPECT_EQ(q, 3u);
  EXPECT_EQ(minor, JWT_S_SUCCESS);
}

TEST_F(JwtTest, StatusTexts) {
  struct Case {
    OM_uint32 status;
    int type;
    OM_uint32 major, minor;
    const char* text;
  };
  // The refusals cover a code with no text, the success number under another top byte, a code from
  // outside this mechanism's range, and status type 1, the GSS major code, which has its own minor
  // because mechanism codes alone are served here.
  const Case cases[] = {
      {0x2300044cu, GSS_C_MECH_CODE, GSS_S_COMPLETE, JWT_S_SUCCESS, "Successful"},
      {0xe300044du, GSS_C_MECH_CODE, GSS_S_COMPLETE, JWT_S_SUCCESS, "This API is not been implemented "},
      {0xe3000478u, GSS_C_MECH_CODE, GSS_S_BAD_STATUS, 0xa3000461u, nullptr},
      {0xa300044cu, GSS_C_MECH_CODE, GSS_S_BAD_STATUS, 0xa3000461u, nullptr},
      {0xe1000065u, GSS_C_MECH_CODE, GSS_S_BAD_STATUS, 0xa3000461u, nullptr},
      {0x2300044cu, 1, GSS_S_BAD_STATUS, 0xa3000460u, nullptr},
  };
  for (const Case& c : cases) {
    Buffer text;
    // ctxNo starts at 5, so the 0 checked below was written by the call; it means that no further
    // text follows.
    OM_uint32 minor = 0, ctxNo = 5;
    EXPECT_EQ(JWT_display_status(&minor, c.status, c.type, jwt_oid, &ctxNo, &text.b), c.major) << std::hex << c.status;
    EXPECT_EQ(minor, c.minor);
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(static_cast<char*>(text.b.value), text.b.length), c.text);
      EXPECT_EQ(ctxNo, 0u);
    }
  }
  EXPECT_STREQ(jwterrtostr(0xe3000480u), "JWT token length exceed the maximum supported size limit.");
  EXPECT_STREQ(jwterrtostr(0xe3000463u), "?");
  // 26 is one of the numbers with a JWT code of its own, the one a repeated token key is refused
  // with. 5 has none and comes back unchanged.
  EXPECT_EQ(JWT_INT_mapper_func(26), 0xe300046fu);
  EXPECT_EQ(JWT_INT_mapper_func(5), 5u);
}

}  // namespace

namespace {

// A server whose capability word lacks the V3-header and DER-wrap bits
// still gets V3 headers, DER wrap tokens and keyed MICs: this mechanism
// speaks no other form.
TEST_F(JwtTest, ServerCapabilityWordDoesNotSelectLegacyForms) {
  Bytes hdr = kServerHeader;
  // Byte 13 is the first of the four capability octets, after the 2-byte prefix, three items of 3
  // bytes and C3 04. The word travels low byte first, so 0x15 becomes 0x04 and the bits 0x10 and
  // 0x01 are gone.
  hdr[13] = 0x04;  // capability word 0x04
  const Bytes token =
      tlv(0xE1, cat({hdr, m_server.keyExchange(m_server.P, m_server.G, m_server.pub), tlv(0xC2, m_server.parcel)}));
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(step(token, &m_t3, &minor), GSS_S_COMPLETE) << std::hex << minor;
  // The server's word is recorded as sent, even though it does not change the form of what
  // follows.
  EXPECT_EQ(ctx()->peerCapabilities, 0x04u);
  // Same offsets as in establish(), since the client's token has the same layout for this server.
  m_server.keyFrom(Bytes(m_t3.begin() + 4 + 20 + 15, m_t3.begin() + 4 + 20 + 15 + 256));
  const std::string m = "still sealed";
  qxgss_buffer_desc in{m.size(), const_cast<char*>(m.data())};
  Buffer out;
  ASSERT_EQ(JWT_wrap(&minor, m_client, 1, 0, &in, nullptr, &out.b), GSS_S_COMPLETE);
  Bytes plain;
  Qx2TokenHdr h;
  // open() reads a DER wrap token with a V3 header, so its success shows that no older form was
  // chosen.
  ASSERT_EQ(m_server.open(out.bytes(), &plain, &h), GSS_S_COMPLETE);
  EXPECT_EQ(plain, bytesOf(m));
  Bytes mic = m_server.mic(m, 1, 0);
  qxgss_buffer_desc t{mic.size(), mic.data()};
  EXPECT_EQ(JWT_verify_mic(&minor, m_client, &in, &t, nullptr), GSS_S_COMPLETE) << std::hex << minor;
}

}  // namespace
