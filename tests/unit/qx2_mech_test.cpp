// The QX2 mechanism: its initiator against its own acceptor, the context
// tokens byte for byte, the refusal of malformed and weak tokens, message
// protection with sequence numbers, and the status texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algapi/algdh.h"
#include "gssp2qx2/qx2.h"
#include "gssp2qx2/qx2_context.h"
#include "gssp2qx2/qx2_tokens.h"
#include "platform/bytes.h"
#include "qxgss/gsspprops.h"
#include "qxgss/gsspqop.h"
#include "qxgss/qxgss_configure.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the bytes out, so the result outlives the release of the descriptor. A null value gives
// an empty vector, whatever the length says.
Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}

// Owns one output buffer of a mechanism call and releases it at the end of the scope, on failed
// calls too. Do not copy one: both copies would release the same value.
struct Buffer {
  qxgss_buffer_desc b{0, nullptr};
  ~Buffer() { gssp_release_buffer(nullptr, &b); }
  Bytes bytes() const { return bytesOf(b); }
};

// Fixture holding one initiator and one acceptor handle in the same process. Tests pass tokens
// between them by hand through clientStep and serverStep, or let establish do it, and then use
// wrap and unwrap on the finished pair. The configuration behind them is shared by the whole
// suite, so a test that changes it has to put it back.
class Qx2Test : public ::testing::Test {
 protected:
  // Runs once, before the first test. Configuration must come first, since the property lookups
  // and the handshakes read from it, and s_pOid names the mechanism in those calls.
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
    ASSERT_EQ(QX2_INT_GetOid(&minor, &s_pOid), GSS_S_COMPLETE);
  }
  // The handles may be null here, because tests also delete or export contexts themselves.
  // VerifyDHKey goes back to 0 since the property record outlives the test and would otherwise
  // change the exchange in the next one.
  void TearDown() override {
    OM_uint32 minor = 0;
    if (m_client != nullptr) QX2_delete_sec_context(&minor, &m_client, nullptr);
    if (m_server != nullptr) QX2_delete_sec_context(&minor, &m_server, nullptr);
    setVerifyDHKey(0);
  }

  // Switches the configured VerifyDHKey property in place.
  static void setVerifyDHKey(std::uint32_t v) {
    // The lookup hands out a pointer to the stored record and not a copy, which is why writing
    // through it changes what later contexts read.
    const qxgss_data_mech_prop_t* pRecord = nullptr;
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_inquire_one_mech_property_frame(&minor, s_pOid, QXGSS_PROP_VERIFY_DH_KEY, &pRecord),
              GSS_S_COMPLETE);
    // The four-byte value sits 8 bytes into the record. It has to be set before the contexts are
    // created, as the tests do by calling this ahead of the first step.
    std::memcpy(reinterpret_cast<unsigned char*>(const_cast<qxgss_data_mech_prop_t*>(pRecord)) + 8, &v, 4);
  }

  // Makes one initiator call. The first call, with an empty token and a null m_client, creates the
  // context, and later calls continue it. *pOut is overwritten on failure as well, so a test can
  // check that a refusal sent nothing.
  OM_uint32 clientStep(const Bytes& in, Bytes* pOut, OM_uint32* pMinor, OM_uint32* pFlags = nullptr) {
    // An empty vector is passed as length 0 with a null value, the form that starts the exchange.
    // The cast is needed because the descriptor holds a non-const pointer.
    qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
    Buffer out;
    OM_uint32 flags = 0, time = 0;
    OM_uint32 major = QX2_init_sec_context(pMinor, nullptr, &m_client, nullptr, s_pOid, 0, 0, nullptr, &input,
                                           nullptr, &out.b, &flags, &time);
    if (pFlags != nullptr) *pFlags = flags;
    *pOut = out.bytes();
    return major;
  }
  // Makes one acceptor call, the mirror of clientStep on m_server. A refused first token leaves
  // m_server null, so the next call begins a new context.
  OM_uint32 serverStep(const Bytes& in, Bytes* pOut, OM_uint32* pMinor, OM_uint32* pFlags = nullptr) {
    qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
    Buffer out;
    OM_uint32 flags = 0, time = 0;
    OM_uint32 major = QX2_accept_sec_context(pMinor, &m_server, nullptr, &input, nullptr, nullptr, nullptr, &out.b,
                                             &flags, &time, nullptr);
    if (pFlags != nullptr) *pFlags = flags;
    *pOut = out.bytes();
    return major;
  }

  // Runs the exchange to completion; the tokens are kept for inspection.
  void establish() {
    // With VerifyDHKey at 0 three tokens are enough: the client completes on token 2 and the
    // server on token 3. With it at 1 the client still waits after token 3 for a one-byte verdict.
    // A failed ASSERT leaves only this function, and the calling test goes on.
    OM_uint32 minor = 0;
    ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
    ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
    OM_uint32 flags = 0;
    OM_uint32 major = clientStep(m_t2, &m_t3, &minor, &flags);
    Bytes t4;
    // The client's own answer to token 2 tells which path applies, so the same helper serves both
    // settings of the property.
    if (major == GSS_S_CONTINUE_NEEDED) {
      ASSERT_EQ(serverStep(m_t3, &t4, &minor), GSS_S_COMPLETE) << std::hex << minor;
      // The verdict is a single byte, and zero means that the server derived the same secret.
      ASSERT_EQ(t4, Bytes{0});
      Bytes none;
      ASSERT_EQ(clientStep(t4, &none, &minor, &flags), GSS_S_COMPLETE) << std::hex << minor;
      EXPECT_TRUE(none.empty());
    } else {
      // Without the proof the client has nothing left to wait for, and the server must finish
      // without producing a token.
      ASSERT_EQ(major, GSS_S_COMPLETE) << std::hex << minor;
      ASSERT_EQ(serverStep(m_t3, &t4, &minor), GSS_S_COMPLETE) << std::hex << minor;
      EXPECT_TRUE(t4.empty());
    }
    // The bits add up as 0x80 + 0x100 + 0x10 + 0x20 + 0x04 + 0x08 = 0x1bc. Both paths must end
    // with the same flags.
    EXPECT_EQ(flags, 0x1bcu);  // ready, transferable, confidentiality, integrity, replay, sequence
  }

  // Protects one message and returns the token. EXPECT is used because gtest's ASSERT macros need
  // a function returning void. Each successful call uses up one sequence number of ctx, so the
  // order of calls matters to the receiver.
  Bytes wrap(qxgss_ctx_id_t ctx, const std::string& s, int conf = 1, qxgss_qop_t qop = 0) {
    qxgss_buffer_desc in{s.size(), const_cast<char*>(s.data())};
    Buffer out;
    // Starts at a value the call should not report, so that a state left unwritten fails the check
    // below.
    int confState = -1;
    OM_uint32 minor = 0;
    EXPECT_EQ(QX2_wrap(&minor, ctx, conf, qop, &in, &confState, &out.b), GSS_S_COMPLETE) << std::hex << minor;
    EXPECT_EQ(confState, conf ? 1 : 0);
    return out.bytes();
  }
  // Returns the major status unchecked, because many tests expect a refusal or a sequence warning.
  // *pOut is replaced in every case and becomes empty when the call yields no clear text.
  OM_uint32 unwrap(qxgss_ctx_id_t ctx, const Bytes& token, std::string* pOut, OM_uint32* pMinor,
                   qxgss_qop_t* pQop = nullptr) {
    qxgss_buffer_desc in{token.size(), const_cast<unsigned char*>(token.data())};
    Buffer out;
    int conf = 0;
    // 99 lies outside the QOPs 0 to 3, so a QOP that was not written stands out in the comparison.
    qxgss_qop_t qop = 99;
    OM_uint32 major = QX2_unwrap(pMinor, ctx, &in, &out.b, &conf, &qop);
    if (pQop != nullptr) *pQop = qop;
    Bytes b = out.bytes();
    pOut->assign(b.begin(), b.end());
    return major;
  }

  // Static because SetUpTestSuite fills it before a fixture object exists. The tests only read it.
  static qxgss_OID s_pOid;
  // Null means no context yet, and the first step call then creates one. The fixture owns both
  // handles until a test deletes or exports them.
  qxgss_ctx_id_t m_client = nullptr;
  qxgss_ctx_id_t m_server = nullptr;
  // The tokens in order of travel: client to server, server to client, client to server. Tests
  // alter copies of them, so the intact token stays at hand.
  Bytes m_t1, m_t2, m_t3;
};
qxgss_OID Qx2Test::s_pOid = nullptr;

// The handle is the address of the context structure itself, which lets tests read its fields. The
// result is valid only while the handle lives.
Qx2SecCtx_int_t ctxOf(qxgss_ctx_id_t h) { return reinterpret_cast<Qx2SecCtx_int_t>(h); }

// ---------------------------------------------------------------- tokens

TEST_F(Qx2Test, FirstTokenLaidOutByHand) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  // This is the minor status whose text asks for another call with a new input token, as
  // StatusTextsAndMapper checks.
  EXPECT_EQ(minor, 0x230001a4u);
  gssp_cipher_suites_desc suites{0, nullptr};
  // The expected parcel is asked for separately, so the test does not depend on which suites the
  // configuration offers. The caller frees it with std::free.
  ASSERT_EQ(gssp_get_offered_cipher_suites(&minor, &suites), GSS_S_COMPLETE);
  const Bytes parcel(static_cast<unsigned char*>(suites.ciphersuites),
                     static_cast<unsigned char*>(suites.ciphersuites) + suites.length);
  std::free(suites.ciphersuites);
  // 16 bytes of header and 64 bytes of init message stand before the parcel.
  ASSERT_EQ(m_t1.size(), 80 + parcel.size());
  // The header's length counts only what follows the 16 header bytes. It is written most
  // significant byte first, so 0x00000140 appears as 00 00 01 40.
  const std::uint32_t n = 64 + static_cast<std::uint32_t>(parcel.size());
  // In order: version, type, ByteVar, sender (0 for the client), the body length, the capability
  // word 0x15, and four zero bytes.
  const Bytes header = {0x01, 0x01, 0x01, 0x00, static_cast<unsigned char>(n >> 24),
                        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                        static_cast<unsigned char>(n), 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00};
  // The lengths of P, G and public key at offsets 4, 8 and 12 stay zero, since the client has no
  // group yet; the server chooses it in token 2.
  Bytes init(64, 0);
  init[0] = 17, init[1] = 20, init[2] = 0, init[3] = 5;
  // The parcel length sits at offset 20 of the init message, which is offset 36 of the whole
  // token.
  init[20] = static_cast<unsigned char>(parcel.size() >> 24);
  init[21] = static_cast<unsigned char>(parcel.size() >> 16);
  init[22] = static_cast<unsigned char>(parcel.size() >> 8);
  init[23] = static_cast<unsigned char>(parcel.size());
  EXPECT_EQ(Bytes(m_t1.begin(), m_t1.begin() + 16), header);
  EXPECT_EQ(Bytes(m_t1.begin() + 16, m_t1.begin() + 80), init);
  EXPECT_EQ(Bytes(m_t1.begin() + 80, m_t1.end()), parcel);
}

TEST_F(Qx2Test, SecondAndThirdTokensLaidOutByHand) {
  establish();
  // Token 2: V3 header of a server's first token answering 0x15.
  const std::size_t cbBody = m_t2.size() - 16;
  // The fourth byte is 1 here, marking the server as sender. The client refuses a second token
  // that has 0 in this place.
  const Bytes header = {0x03, 0x02, 0x01, 0x01, static_cast<unsigned char>(cbBody >> 24),
                        static_cast<unsigned char>(cbBody >> 16), static_cast<unsigned char>(cbBody >> 8),
                        static_cast<unsigned char>(cbBody), 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(m_t2.begin(), m_t2.begin() + 16), header);
  // Init message: version 17.20.0.5, P, G and public key 256 bytes each,
  // no verification, then the parcel length.
  const Bytes initHead = {17, 20, 0, 5, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(m_t2.begin() + 16, m_t2.begin() + 36), initHead);
  // 36 is the 16-byte header plus offset 20 in the init message.
  const std::uint32_t cbParcel = plat::getU32(m_t2.data() + 36);
  // The fixed 80 bytes, then P, G and the public key, then the parcel: 80 + 768 + cbParcel, with
  // nothing left over.
  EXPECT_EQ(m_t2.size(), 80 + 3 * 256 + cbParcel);
  // The rest of the init message after the parcel length is zero.
  EXPECT_EQ(Bytes(m_t2.begin() + 40, m_t2.begin() + 80), Bytes(40, 0));
  // G is 5, written as 256 big-endian bytes.
  Bytes g(256, 0);
  // The value stands at the far end, padded with zeros in front to the length of P, because the
  // client insists on equal lengths for P, G and public key.
  g[255] = 5;
  EXPECT_EQ(Bytes(m_t2.begin() + 80 + 256, m_t2.begin() + 80 + 512), g);
  // Token 3: V3 header, type 1, ByteVar 2, capability word 0, the public key.
  ASSERT_EQ(m_t3.size(), 16u + 256u);
  // The length bytes 00 00 01 00 are 256, the public key alone. The token ends there because
  // VerifyDHKey is 0; with a proof, more bytes would follow at offset 272.
  const Bytes header3 = {0x03, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(m_t3.begin(), m_t3.begin() + 16), header3);
}

// ---------------------------------------------------------------- exchange

TEST_F(Qx2Test, ExchangeWithFourQopsSplitsTheSecretInOrder) {
  establish();
  Qx2SecCtx_int_t c = ctxOf(m_client), s = ctxOf(m_server);
  // The client learns this word from token 2 and the server from token 1, so both directions are
  // checked.
  EXPECT_EQ(c->peerCapabilities, 0x15u);
  EXPECT_EQ(s->peerCapabilities, 0x15u);
  EXPECT_EQ(c->cbPKeySize, 256u);
  ASSERT_EQ(c->algQopCount, 4u);
  // Running sum of the slice lengths. Each slice must start where the one before it ended, so four
  // 256-bit keys would give the offsets 0, 32, 64 and 96.
  std::uint32_t expected = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t off = 0, len = 0;
    ASSERT_TRUE(QX2_INT_KeySlice(*c, i, &off, &len));
    EXPECT_EQ(off, expected);
    // iKeySize is in bits and the slice length in bytes, so 256 becomes 32.
    EXPECT_EQ(len, c->pAlgQopEx[i].legacyQOP.iKeySize / 8);
    expected += len;
    EXPECT_NE(c->pQvelSecCtx[i], nullptr);
  }
  // No message has been wrapped yet and no proof was sent, so the next number is still the first
  // one.
  EXPECT_EQ(c->mySeqNum, 1u);
  EXPECT_EQ(c->fCompletionStatus, CTX_SETUP_COMPLETE);
  // Both sides agree on the secret.
  unsigned char a[256], b[256];
  // Both variables state the room in the arrays, which equals the 256 bytes of the prime.
  ALG_uint32 na = 256, nb = 256;
  ASSERT_TRUE(AlgDH_GetDHKey(c->pAlgDHCtx, ALG_DH_KEY_SECRET, a, &na, nullptr));
  ASSERT_TRUE(AlgDH_GetDHKey(s->pAlgDHCtx, ALG_DH_KEY_SECRET, b, &nb, nullptr));
  EXPECT_EQ(0, std::memcmp(a, b, 256));
}

TEST_F(Qx2Test, CallAfterCompletionAnswersSuccessWithEmptyToken) {
  establish();
  OM_uint32 minor = 0;
  Bytes out;
  // An empty token on a finished context must neither restart the exchange nor count as an error.
  EXPECT_EQ(clientStep({}, &out, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x23000190u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(serverStep({}, &out, &minor), GSS_S_COMPLETE);
  EXPECT_TRUE(out.empty());
}

TEST_F(Qx2Test, SecretVerificationCompletesOnVerdictZero) {
  // Must come before establish, which creates the contexts that pick the setting up. TearDown sets
  // it back to 0.
  setVerifyDHKey(1);
  establish();
  EXPECT_EQ(ctxOf(m_client)->fVerifyDHKey, 1u);
  // The proof used sequence number 1: the first application message carries 2.
  EXPECT_EQ(ctxOf(m_client)->mySeqNum, 2u);
  // The server counts the accepted proof too. If only one side did, the first application message
  // would already look out of sequence.
  EXPECT_EQ(ctxOf(m_server)->peerSeqNum, 2u);
  std::string clear;
  OM_uint32 minor = 0;
  EXPECT_EQ(unwrap(m_server, wrap(m_client, "after proof"), &clear, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(clear, "after proof");
}

TEST_F(Qx2Test, TamperedProofFailsTheLogonAndVerdictOneFailsTheClient) {
  setVerifyDHKey(1);
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED);
  // The client may not complete here: it has sent its proof and now waits for the verdict.
  ASSERT_EQ(clientStep(m_t2, &m_t3, &minor), GSS_S_CONTINUE_NEEDED);
  Bytes bad = m_t3;
  // Offset 280: 16 bytes of header, 256 bytes of public key, then 8 bytes into the proof. The
  // public key is untouched, so both sides still derive the same secret and only the proof fails.
  bad[16 + 256 + 8] ^= 0x01;  // inside the proof's wrap token
  Bytes t4;
  EXPECT_TRUE(GSS_ERROR(serverStep(bad, &t4, &minor)));
  EXPECT_EQ(minor, 0xe300019fu);
  EXPECT_TRUE(t4.empty());
  Bytes none;
  // The failing server sent no token, so the test makes the negative verdict itself: one byte with
  // a value other than zero. The client reports the same minor status as the server did.
  EXPECT_EQ(clientStep(Bytes{1}, &none, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300019fu);
}

// ---------------------------------------------------------------- refusals

TEST_F(Qx2Test, MalformedSecondTokenIsRefused) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED);
  // Each case overwrites one byte of an otherwise valid token 2, so the refusal can be traced to
  // that byte.
  struct Case {
    const char* what;
    std::size_t offset;
    unsigned char value;
  };
  // The lengths are big-endian, so 0x7f in the first byte claims more than two billion bytes.
  // Offset 16 + 10 is the third byte of G's length: 00 00 01 00 becomes 00 00 02 00, that is 512
  // against 256 for P.
  const Case cases[] = {
      {"header version 2", 0, 0x02},     {"header type 6", 1, 0x06},        {"ByteVar 0", 2, 0x00},
      {"a client's token", 3, 0x00},     {"header length past the end", 4, 0x7f},
      {"P length above the token", 16 + 4, 0x7f}, {"G length differs from P", 16 + 10, 0x02},
      {"public key length differs", 16 + 14, 0x02}, {"parcel past the end", 16 + 20, 0x7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Qx2SecCtx_int_t pFresh = nullptr;
    qxgss_ctx_id_t h = nullptr;
    Bytes t1;
    // Parks the first client in h and leaves m_client null, so that clientStep creates a fresh
    // context. Each case thus starts from the same state and not from one that has already failed.
    std::swap(h, m_client);
    ASSERT_EQ(clientStep({}, &t1, &minor), GSS_S_CONTINUE_NEEDED);
    Bytes bad = m_t2;
    bad[c.offset] = c.value;
    Bytes t3;
    EXPECT_EQ(clientStep(bad, &t3, &minor), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(minor, 0xe300019du);
    EXPECT_TRUE(t3.empty());
    pFresh = ctxOf(m_client);
    // The initiator keeps its context after a refusal, so it can be inspected here, but it must
    // not be ready to protect messages. The caller still has to delete it.
    EXPECT_EQ(pFresh->fProtReady, 0u);
    QX2_delete_sec_context(&minor, &m_client, nullptr);
    std::swap(h, m_client);
  }
}

TEST_F(Qx2Test, EveryTruncationOfTheSecondTokenIsRefused) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED);
  // The cuts fall inside the header (1, 15), right after it (16), one byte before the end of the
  // init message (79), right after it (80), after P (336), and one byte before the end of the
  // parcel.
  for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{79}, std::size_t{80},
                        std::size_t{80 + 256}, m_t2.size() - 1}) {
    SCOPED_TRACE(n);
    qxgss_ctx_id_t h = nullptr;
    std::swap(h, m_client);
    Bytes t1, t3;
    ASSERT_EQ(clientStep({}, &t1, &minor), GSS_S_CONTINUE_NEEDED);
    // Only the fact of an error is required, not one particular code, as the cut decides which
    // check meets it first.
    EXPECT_TRUE(GSS_ERROR(clientStep(Bytes(m_t2.begin(), m_t2.begin() + n), &t3, &minor)));
    QX2_delete_sec_context(&minor, &m_client, nullptr);
    std::swap(h, m_client);
  }
}

TEST_F(Qx2Test, AcceptorRefusesShortFirstAndThirdTokens) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  Bytes out;
  // 79 is one byte less than the header and init message together.
  EXPECT_EQ(serverStep(Bytes(m_t1.begin(), m_t1.begin() + 79), &out, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe300019du);
  EXPECT_EQ(m_server, nullptr);  // the acceptor deletes its context
  Bytes bad = m_t1;
  // The parcel claims the size of the whole token, although 80 of those bytes stand before it.
  plat::putU32(bad.data() + 16 + 20, static_cast<std::uint32_t>(bad.size()));  // parcel past the end
  EXPECT_EQ(serverStep(bad, &out, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(m_server, nullptr);
  // After two refusals the intact token is still accepted, since each refusal left no context
  // behind.
  ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(clientStep(m_t2, &m_t3, &minor), GSS_S_COMPLETE);
  // The header is complete, but the public key lacks its last byte.
  EXPECT_EQ(serverStep(Bytes(m_t3.begin(), m_t3.begin() + 16 + 255), &out, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe300019du);
}

TEST_F(Qx2Test, FirstTokenWithMalformedHeaderCountsAsNoCapabilities) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  Bytes bad = m_t1;
  // Only the version byte changes and the capability word 0x15 is still in place. The failure
  // shows that the word is ignored when the header does not parse, and that the token is not
  // refused as defective.
  bad[0] = 2;
  Bytes out;
  // Without capability 0x04 the legacy QOP is needed, which the built-in
  // configuration does not define.
  EXPECT_EQ(serverStep(bad, &out, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001b0u);
}

// A token 2 with the group, generator and public key replaced by those of
// a group of `bits` bits (a key pair made there), the rest kept.
Bytes withGroup(const Bytes& t2, const Bytes& p, const Bytes& g, Bytes* pServerPublic = nullptr) {
  ALG_uint32 status = 0;
  // Used as the length of both p and g, so g has to be padded to the size of p before the call.
  const std::uint32_t n = static_cast<std::uint32_t>(p.size());
  // The allocation takes bits while the key calls take bytes: 80 bytes become 640 bits.
  AlgDHCtx dh = AlgDH_Allocate(n * 8, &status);
  EXPECT_NE(dh, nullptr);
  EXPECT_TRUE(AlgDH_SetDHKey(dh, ALG_DH_KEY_P, p.data(), n, &status));
  EXPECT_TRUE(AlgDH_SetDHKey(dh, ALG_DH_KEY_G, g.data(), n, &status));
  EXPECT_TRUE(AlgDH_GenerateKey(dh, &status));
  Bytes pub(n);
  ALG_uint32 cb = n;
  EXPECT_TRUE(AlgDH_GetDHKey(dh, ALG_DH_KEY_PUBLIC, pub.data(), &cb, &status));
  // The private key goes with the context. Only the public key is needed for the token.
  AlgDH_Free(dh, nullptr);
  if (pServerPublic != nullptr) *pServerPublic = pub;
  const std::uint32_t cbParcel = plat::getU32(t2.data() + 36);
  // Taken from the end of the token, so the size of the old group does not matter.
  const Bytes parcel(t2.end() - cbParcel, t2.end());
  Bytes out(t2.begin(), t2.begin() + 80);
  // The body length and the three key lengths must change together, or the parser refuses the
  // token as malformed before it looks at the group. For n = 80 the body is 64 + 240 + cbParcel.
  plat::putU32(out.data() + 4, static_cast<std::uint32_t>(64 + 3 * n + cbParcel));
  plat::putU32(out.data() + 20, n);
  plat::putU32(out.data() + 24, n);
  plat::putU32(out.data() + 28, n);
  out.insert(out.end(), p.begin(), p.end());
  out.insert(out.end(), g.begin(), g.end());
  out.insert(out.end(), pub.begin(), pub.end());
  out.insert(out.end(), parcel.begin(), parcel.end());
  return out;
}

// Turns two hex digits into one byte, so "E4BE" gives E4 BE. The text must be plain digits without
// prefix or spaces; std::stoi throws when a pair does not start with a digit, and an odd last
// digit is dropped.
Bytes fromHex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The 640-bit prime of the built-in configuration.
const char* const kP640 =
    "E4BE0A78F54C4A0B17E7E9249A78BCC08868C17281D8463C880937853E73DDC787E41580A8AFE2594D984C9E0814C590790354ECCD1BE8"
    "EA85961E5E0974B32EFE178335F061E80189B4BDAA20F67B47";

TEST_F(Qx2Test, PrimeBelowTheConfiguredMinimumIsRefused) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED);
  // A 512-bit prime (the second Oakley-style safe prime is not needed: any
  // 512-bit prime shows the refusal, which comes before any arithmetic).
  Bytes p512 = fromHex(kP640);
  // Keeps the leading 64 bytes. The first of them is E4, whose top bit is set, so the number is a
  // full 512 bits long, below the configured minimum of 640.
  p512.resize(64);
  p512[63] |= 1;
  Bytes g(64, 0);
  g[63] = 5;
  Bytes weak(m_t2.begin(), m_t2.begin() + 80);
  const std::uint32_t cbParcel = plat::getU32(m_t2.data() + 36);
  // The first 64 is the size of the init message and the second the new length of each key. All
  // lengths agree, so the token is well formed and only the size of the prime is at fault.
  plat::putU32(weak.data() + 4, static_cast<std::uint32_t>(64 + 3 * 64 + cbParcel));
  plat::putU32(weak.data() + 20, 64);
  plat::putU32(weak.data() + 24, 64);
  plat::putU32(weak.data() + 28, 64);
  weak.insert(weak.end(), p512.begin(), p512.end());
  weak.insert(weak.end(), g.begin(), g.end());
  // An arbitrary filler: the refusal is due to the size of P and comes before the public key is
  // used.
  Bytes pub(64, 0x11);
  weak.insert(weak.end(), pub.begin(), pub.end());
  weak.insert(weak.end(), m_t2.end() - cbParcel, m_t2.end());
  Bytes t3;
  EXPECT_EQ(clientStep(weak, &t3, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe3000193u);
  EXPECT_TRUE(t3.empty());
}

TEST_F(Qx2Test, SecretTooShortForTheNegotiatedKeysIsRefused) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED);
  // The 640-bit group gives an 80-byte secret: four AES-256 QOPs need 128.
  const Bytes p = fromHex(kP640);
  Bytes g(p.size(), 0);
  g.back() = 5;
  const Bytes t2 = withGroup(m_t2, p, g);
  // From here the test performs the client's inner steps by hand: parse the token, take over the
  // capabilities, build the context for the group, install the QOPs, then compute and split.
  Qx2SecCtx_int_t c = ctxOf(m_client);
  Qx2ServerKeys keys;
  qxgss_buffer_desc in{t2.size(), const_cast<unsigned char*>(t2.data())};
  ASSERT_EQ(QX2_INT_ParseServerKeys(&minor, &in, &keys), GSS_S_COMPLETE);
  c->peerCapabilities = keys.Capabilities;
  ASSERT_EQ(QX2_INT_BuildSecCtx(&minor, c, nullptr, nullptr, 0, keys.pP, 80, keys.pG, 80, 0), GSS_S_COMPLETE);
  // Built by hand so that the need is fixed at four keys of 32 bytes, whatever the suites would
  // have negotiated. The array is handed to the context, and the test does not free it.
  auto* pQops = static_cast<AlgQOPEx*>(std::calloc(4, sizeof(AlgQOPEx)));
  for (int i = 0; i < 4; ++i) {
    pQops[i].legacyQOP = AlgQOP{1, ALG_CIPHER_AES, ALG_DIGEST_SHA256, 256, ALG_MODE_GCM96, ALG_PADDING_PKCS5, 0, 0};
    pQops[i].iMechQOP = static_cast<std::uint32_t>(i);
  }
  ASSERT_EQ(QX2_INT_TakeQops(&minor, c, 4, pQops), GSS_S_COMPLETE);
  std::uint32_t off = 0, len = 0;
  // Slice 1 covers bytes 32 to 63 and fits into 80. Slice 2 would end at 96 and is the first that
  // does not.
  EXPECT_TRUE(QX2_INT_KeySlice(*c, 1, &off, &len));
  EXPECT_EQ(off, 32u);
  EXPECT_FALSE(QX2_INT_KeySlice(*c, 2, &off, &len));  // 64 + 32 > 80
  EXPECT_EQ(QX2_INT_ComputeAndSplit(&minor, c, keys.pPublicKey, 80), GSS_S_NO_CONTEXT);
  EXPECT_EQ(minor, 0xe3000193u);
  // Slices 0 and 1 would have fitted, yet no slot may be filled: the split succeeds for all four
  // QOPs or leaves none behind.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c->pAlgCtx[i], nullptr);
}

TEST_F(Qx2Test, DegeneratePeerPublicKeysAreRefused) {
  OM_uint32 minor = 0;
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(serverStep(m_t1, &m_t2, &minor), GSS_S_CONTINUE_NEEDED);
  // P starts right after the fixed 80 bytes and is 256 bytes long.
  const Bytes p(m_t2.begin() + 80, m_t2.begin() + 80 + 256);
  Bytes one(256, 0);
  one[255] = 1;
  Bytes pMinus1 = p;
  pMinus1[255] -= 1;  // P is odd: no borrow
  // With 0, 1, P - 1 or P as the peer's key, the secret could only be 0, 1 or P - 1, whatever the
  // private key is. Each value gets a fresh client, with the first one parked in h.
  for (const Bytes& key : {Bytes(256, 0), one, pMinus1, p}) {
    qxgss_ctx_id_t h = nullptr;
    std::swap(h, m_client);
    Bytes t1, t3;
    ASSERT_EQ(clientStep({}, &t1, &minor), GSS_S_CONTINUE_NEEDED);
    Bytes bad = m_t2;
    // The public key follows P and G, so it starts at 80 + 512 = 592. The lengths stay valid,
    // which lets the token pass the parser and fail on the value alone.
    std::copy(key.begin(), key.end(), bad.begin() + 80 + 512);
    EXPECT_EQ(clientStep(bad, &t3, &minor), GSS_S_FAILURE);
    EXPECT_EQ(minor, 0xe40000e7u);
    QX2_delete_sec_context(&minor, &m_client, nullptr);
    std::swap(h, m_client);
  }
}

TEST_F(Qx2Test, ThreeOrFiveQopsFail) {
  // With a null context and a null minor pointer the call must still fail cleanly, so the count
  // has to be judged before either is used.
  EXPECT_EQ(QX2_INT_TakeQops(nullptr, nullptr, 3, nullptr), GSS_S_FAILURE);
  OM_uint32 minor = 0;
  Qx2SecCtx_int_t p = nullptr;
  ASSERT_EQ(QX2_INT_NewSecCtx(&minor, &p), GSS_S_COMPLETE);
  auto* five = static_cast<AlgQOPEx*>(std::calloc(5, sizeof(AlgQOPEx)));
  // One more than the four QOPs a context holds.
  EXPECT_EQ(QX2_INT_TakeQops(&minor, p, 5, five), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001afu);
  QX2_INT_FreeSecCtx(&minor, &p);
}

// ---------------------------------------------------------------- protection

TEST_F(Qx2Test, WrapBothWaysWithSequenceNumbers) {
  establish();
  std::string clear;
  OM_uint32 minor = 0;
  // Both are wrapped before either is unwrapped, so they carry the numbers 1 and 2 and have to be
  // delivered in that order.
  const Bytes a = wrap(m_client, "first");
  const Bytes b = wrap(m_client, "second");
  EXPECT_EQ(unwrap(m_server, a, &clear, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(clear, "first");
  EXPECT_EQ(unwrap(m_server, b, &clear, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(clear, "second");
  // Replaying the first: one behind is a duplicate, further behind old.
  EXPECT_EQ(unwrap(m_server, b, &clear, &minor), GSS_S_DUPLICATE_TOKEN);
  // The server now expects 3. Number 2 is one behind and reported as a duplicate, while number 1
  // is two behind and reported as old and out of sequence.
  EXPECT_EQ(unwrap(m_server, a, &clear, &minor), GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN);
  // And back, integrity only, QOP 3.
  qxgss_qop_t qop = 0;
  // Each direction has its own counter, so the client's messages and the replays do not disturb
  // this one. The QOP comes back from the token and must be the one the sender chose.
  EXPECT_EQ(unwrap(m_client, wrap(m_server, "reply", 0, 3), &clear, &minor, &qop), GSS_S_COMPLETE);
  EXPECT_EQ(clear, "reply");
  EXPECT_EQ(qop, 3u);
}

TEST_F(Qx2Test, FlippedBitsAnywhereAreRefusedAndLeaveTheCounter) {
  establish();
  const Bytes token = wrap(m_client, "the Connect message");
  const std::uint64_t before = ctxOf(m_server)->peerSeqNum;
  // Flips the lowest bit of each byte in turn, so header, sequence number, ciphertext and checksum
  // are all covered without the test knowing where each one lies.
  for (std::size_t i = 0; i < token.size(); ++i) {
    Bytes bad = token;
    bad[i] ^= 0x01;
    std::string clear;
    OM_uint32 minor = 0;
    const OM_uint32 major = unwrap(m_server, bad, &clear, &minor);
    // GSS_ERROR ignores the supplementary bits, so a mere sequence warning would not pass as a
    // refusal here.
    EXPECT_TRUE(GSS_ERROR(major)) << "byte " << i;
    EXPECT_TRUE(clear.empty());
  }
  // A refused token must not advance the expected number; otherwise the next genuine message would
  // be reported as out of sequence.
  EXPECT_EQ(ctxOf(m_server)->peerSeqNum, before);
}

TEST_F(Qx2Test, ProtectionRefusals) {
  OM_uint32 minor = 0;
  Buffer out;
  std::string s = "x";
  qxgss_buffer_desc in{1, s.data()};
  int conf = 0;
  EXPECT_EQ(QX2_wrap(&minor, nullptr, 1, 0, &in, &conf, &out.b), 0x1080000u);
  EXPECT_EQ(minor, 0xe30001a2u);
  // Now the context exists but the exchange is only half done, which gives a different minor
  // status from the null handle above.
  ASSERT_EQ(clientStep({}, &m_t1, &minor), GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(QX2_wrap(&minor, m_client, 1, 0, &in, &conf, &out.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001adu);
  // Called by hand to drop the half-open client, so that establish can begin with a first token
  // again.
  TearDown();
  establish();
  // The valid QOPs are 0 to 3, so 4 is the first one outside.
  EXPECT_EQ(QX2_wrap(&minor, m_client, 1, 4, &in, &conf, &out.b), GSS_S_BAD_QOP);
  EXPECT_EQ(minor, 0xe30001aeu);
  // Starts at 1 so that the zero below is known to come from the call. An output limit of 15 bytes
  // leaves no room for a message beside the token's own overhead, which is a successful answer and
  // not an error.
  OM_uint32 max = 1;
  EXPECT_EQ(QX2_wrap_size_limit(&minor, m_client, 1, 0, 15, &max), GSS_S_COMPLETE);
  EXPECT_EQ(max, 0u);
  qxgss_buffer_desc empty{0, nullptr};
  qxgss_qop_t qop = 0;
  EXPECT_EQ(QX2_unwrap(&minor, m_client, &empty, &out.b, &conf, &qop), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001aeu);
}

TEST_F(Qx2Test, MicOfQopTwoVerifies) {
  establish();
  std::string s = "message";
  qxgss_buffer_desc msg{s.size(), s.data()};
  Buffer mic;
  OM_uint32 minor = 0;
  ASSERT_EQ(QX2_get_mic(&minor, m_client, 2, &msg, &mic.b), GSS_S_COMPLETE) << std::hex << minor;
  qxgss_qop_t qop = 0;
  EXPECT_EQ(QX2_verify_mic(&minor, m_server, &msg, &mic.b, &qop), GSS_S_COMPLETE) << std::hex << minor;
  // The verifier is not told which QOP was used; it reports the one found in the token.
  EXPECT_EQ(qop, 2u);
  // Borrows the first 10 bytes of the token. It is a plain descriptor and not a Buffer, because
  // mic alone may release that memory.
  qxgss_buffer_desc shortToken{10, mic.b.value};
  EXPECT_EQ(QX2_verify_mic(&minor, m_server, &msg, &shortToken, &qop), GSS_S_DEFECTIVE_TOKEN);
}

// ---------------------------------------------------------------- context life

TEST_F(Qx2Test, ExportCarriesTheSecretAndEmptiesTheHandle) {
  establish();
  unsigned char secret[256];
  ALG_uint32 n = 256;
  // The secret has to be read before the export, which consumes the context and sets the handle to
  // null.
  ASSERT_TRUE(AlgDH_GetDHKey(ctxOf(m_client)->pAlgDHCtx, ALG_DH_KEY_SECRET, secret, &n, nullptr));
  qxgss_buffer_desc token{0, nullptr};
  OM_uint32 minor = 0;
  ASSERT_EQ(QX2_export_sec_context(&minor, &m_client, &token), GSS_S_COMPLETE);
  EXPECT_EQ(m_client, nullptr);
  // 4 bytes of prefix and the 256 bytes of the secret.
  ASSERT_EQ(token.length, 260u);
  const auto* p = static_cast<const unsigned char*>(token.value);
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(p[1], 0);
  std::uint16_t len = 0;
  // The length is read in the machine's own byte order, unlike the big-endian lengths of the
  // context tokens.
  std::memcpy(&len, p + 2, 2);
  EXPECT_EQ(len, 256);
  EXPECT_EQ(0, std::memcmp(p + 4, secret, 256));
  // The token holds the secret in the clear, so it goes through the release call for secure
  // buffers and is not kept in a Buffer.
  gssp_release_secure_buffer(&minor, &token);
}

TEST_F(Qx2Test, InquireContextAndTime) {
  establish();
  qxgss_name_t src = nullptr, targ = nullptr;
  OM_uint32 life = 0, flags = 0, minor = 0;
  // Both start at -1, so that a flag the call leaves unwritten cannot pass for an answer.
  int local = -1, open = -1;
  qxgss_OID mech = nullptr;
  ASSERT_EQ(QX2_inquire_context(&minor, m_client, &src, &targ, &life, &mech, &flags, &local, &open), GSS_S_COMPLETE);
  EXPECT_EQ(life, 0xffffffffu);
  EXPECT_EQ(flags, 0x1bcu);
  EXPECT_EQ(local, 1);
  EXPECT_EQ(open, 1);
  EXPECT_TRUE(gssp_oid_equal(mech, s_pOid));
  qxgss_buffer_desc text{0, nullptr};
  ASSERT_EQ(gssp_extract_name(&minor, src, GSS_C_NT_ANONYMOUS, &text), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(text.value), text.length), "<anonymous>");
  gssp_release_buffer(&minor, &text);
  // The caller owns both names and releases them; the mechanism OID is not released.
  gssp_release_name(&minor, &src);
  gssp_release_name(&minor, &targ);
  EXPECT_EQ(QX2_context_time(&minor, nullptr, &life), GSS_S_NO_CONTEXT);
  EXPECT_EQ(minor, 0xe30001a2u);
  // The acceptor built its user-property records.
  Buffer props;
  EXPECT_EQ(QX2_inquire_properties_for_user(&minor, m_server, &props.b), GSS_S_COMPLETE);
  EXPECT_GT(props.b.length, 16u);
  Buffer none;
  // The initiator has no such records, and the answer is success with an empty buffer, not an
  // error.
  EXPECT_EQ(QX2_inquire_properties_for_user(&minor, m_client, &none.b), GSS_S_COMPLETE);
  EXPECT_EQ(none.b.length, 0u);
}

// ---------------------------------------------------------------- credentials

TEST_F(Qx2Test, Credentials) {
  OM_uint32 minor = 0;
  qxgss_cred_id_t cred = nullptr;
  // Usage 3 is not an accepted value and is refused, while usage 1 succeeds further down.
  EXPECT_EQ(QX2_acquire_cred(&minor, nullptr, 0, nullptr, 3, &cred, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30001aeu);
  // Here the usage is valid, but there is nowhere to put the credential.
  EXPECT_EQ(QX2_acquire_cred(&minor, nullptr, 0, nullptr, 1, nullptr, nullptr, nullptr), 0x20d0000u);
  std::string user = "user@@secret";
  qxgss_buffer_desc text{user.size(), user.data()};
  qxgss_name_t name = nullptr;
  ASSERT_EQ(gssp_import_name(&minor, &text, GSS_C_NT_QVEL_MECHDATA_UTF8, &name), GSS_S_COMPLETE);
  qxgss_OID_set mechs = nullptr;
  OM_uint32 time = 0;
  ASSERT_EQ(QX2_acquire_cred(&minor, name, 0, nullptr, 1, &cred, &mechs, &time), GSS_S_COMPLETE);
  EXPECT_EQ(time, 0xffffffffu);
  ASSERT_NE(mechs, nullptr);
  EXPECT_EQ(mechs->count, 1u);
  // The set belongs to the caller and has to go before the variable is reused for the inquiry
  // below.
  gssp_release_oid_set(&minor, &mechs);
  qxgss_name_t copy = nullptr;
  OM_uint32 life = 0;
  qxgss_cred_usage_t usage = -1;
  EXPECT_EQ(QX2_inquire_cred(&minor, cred, &copy, &life, &usage, &mechs), GSS_S_COMPLETE);
  EXPECT_EQ(usage, 1);
  qxgss_buffer_desc back{0, nullptr};
  ASSERT_EQ(gssp_extract_name(&minor, copy, GSS_C_NT_QVEL_MECHDATA_UTF8, &back), GSS_S_COMPLETE);
  // The text must come back unchanged, including the part after "@@".
  EXPECT_EQ(std::string(static_cast<char*>(back.value), back.length), user);
  gssp_release_buffer(&minor, &back);
  gssp_release_name(&minor, &copy);
  gssp_release_oid_set(&minor, &mechs);
  EXPECT_EQ(QX2_release_cred(&minor, &cred), GSS_S_COMPLETE);
  EXPECT_EQ(cred, nullptr);
  // The first release set the handle to null, so a second one finds no credential and says so.
  EXPECT_EQ(QX2_release_cred(&minor, &cred), GSS_S_NO_CRED);
  EXPECT_EQ(minor, 0xe30001a5u);
  gssp_release_name(&minor, &name);
}

// ---------------------------------------------------------------- texts

TEST_F(Qx2Test, StatusTextsAndMapper) {
  EXPECT_STREQ(qx2errtostr(0xe300019fu), "Secret key different from that of peer.");
  // Differs from the code on the next line only in its top byte, a3 against e3. The lookup must
  // compare the whole value, as only the first has a text.
  EXPECT_STREQ(qx2errtostr(0xa300019au), "The status code passed doesn't delong to QX2 mechanism.");
  EXPECT_STREQ(qx2errtostr(0xe300019au), "?");
  EXPECT_EQ(QX2_INT_mapper(3), 0xe3000199u);
  EXPECT_EQ(QX2_INT_mapper(0), 0x23000190u);
  EXPECT_EQ(QX2_INT_mapper(7), 0xe30001aeu);
  // A value that is already a full status code passes through unchanged, while small numbers such
  // as 3 and 7 are translated.
  EXPECT_EQ(QX2_INT_mapper(static_cast<std::int32_t>(0x21000064)), 0x21000064u);
  struct Case {
    OM_uint32 value;
    int type;
    OM_uint32 major;
    OM_uint32 minor;
    const char* text;
  };
  // Two known codes, a code of the same family without a text, a code with another top byte, and a
  // known code asked for with the wrong type. A null text means that the output is not compared.
  const Case cases[] = {
      {0xe300019fu, 2, 0, 0x23000190u, "Secret key different from that of peer."},
      {0x230001a4u, 2, 0, 0x23000190u, "Continue needed. Application needs to call this API again with a new input token."},
      {0xe30001f5u, 2, GSS_S_BAD_STATUS, 0xa300019au, nullptr},
      {0xe4000125u, 2, GSS_S_BAD_STATUS, 0xa300019au, nullptr},
      {0xe300019fu, 1, GSS_S_BAD_STATUS, 0xa300019bu, nullptr},
  };
  for (const Case& c : cases) {
    Buffer text;
    OM_uint32 minor = 0, context = 7;
    EXPECT_EQ(QX2_display_status(&minor, c.value, c.type, s_pOid, &context, &text.b), c.major) << std::hex << c.value;
    EXPECT_EQ(minor, c.minor);
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(static_cast<char*>(text.b.value), text.b.length), c.text);
    }
  }
  // An OID other than the mechanism's own. The code itself is known, so the refusal can only come
  // from the OID.
  std::uint8_t other[] = {0x2a, 0x03};
  qxgss_OID_desc otherOid{2, other};
  Buffer text;
  OM_uint32 minor = 0;
  EXPECT_EQ(QX2_display_status(&minor, 0xe300019fu, 2, &otherOid, nullptr, &text.b), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, 0xa300019bu);
}

TEST_F(Qx2Test, NameTypesMechanismsAndQopNames) {
  OM_uint32 minor = 0;
  qxgss_OID_set set = nullptr;
  ASSERT_EQ(QX2_inquire_names_for_mech(&minor, nullptr, &set), GSS_S_COMPLETE);
  EXPECT_EQ(set->count, 6u);
  EXPECT_TRUE(gssp_oid_equal(&set->elements[1], GSS_C_NT_QVEL_MECHDATA_UTF8));
  gssp_release_oid_set(&minor, &set);
  ASSERT_EQ(QX2_indicate_mechs(&minor, &set), GSS_S_COMPLETE);
  EXPECT_EQ(set->count, 1u);
  gssp_release_oid_set(&minor, &set);
  std::string high = "High";
  qxgss_buffer_desc text{high.size(), high.data()};
  qxgss_qop_t qop = 0;
  EXPECT_EQ(QX2_qop_string_to_int(&minor, s_pOid, &text, &qop), GSS_S_COMPLETE);
  // The highest of the four QOPs, 0 to 3.
  EXPECT_EQ(qop, 3u);
  EXPECT_EQ(minor, 0x23000190u);
}

TEST_F(Qx2Test, GeneratorWrittenLeftAlignedReadsAsFive) {
  // The key reader's special case, on a text as a configuration may hold it:
  // the configured G record is rewritten in place as "05" and 158 zeros.
  const qxgss_data_mech_prop_t* pRecord = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_inquire_one_mech_property_frame(&minor, s_pOid, QXGSS_PROP_DH_KEY_G, &pRecord), GSS_S_COMPLETE);
  // The text starts 10 bytes into the record and is 160 hex digits long, enough for 80 bytes.
  char* pText = reinterpret_cast<char*>(const_cast<qxgss_data_mech_prop_t*>(pRecord)) + 10;
  const std::string saved(pText, 160);
  const std::string leftAligned = "05" + std::string(158, '0');
  std::memcpy(pText, leftAligned.data(), 160);
  gssp_keystring_desc P{0, nullptr}, G{0, nullptr};
  // Starts at 9 so that the 0 checked below must have been written by the call.
  std::uint32_t verify = 9;
  const OM_uint32 major = QX2_INT_GetPGKeys(&minor, 0, &P, &G, &verify);
  // The record is restored before the first ASSERT, so a failure here cannot leave the altered
  // generator to later tests.
  std::memcpy(pText, saved.data(), 160);
  ASSERT_EQ(major, GSS_S_COMPLETE);
  EXPECT_EQ(P.Length, 80u);
  ASSERT_EQ(G.Length, 80u);
  // Read plainly, the text would put the 5 into byte 0 and make a huge number. The reader must
  // move it to the last byte, giving the value 5.
  EXPECT_EQ(G.Data[79], 5);
  EXPECT_EQ(verify, 0u);
  EXPECT_EQ(QX2_INT_MinConfiguredPrimeBits(), 640u);
  std::free(P.Data);
  std::free(G.Data);
}

TEST_F(Qx2Test, IgnoresQopRefusesNewContexts) {
  // A global switch that affects both sides, so it has to be cleared at the end. The checks are
  // EXPECT and not ASSERT, which lets the test reach that line after a failure.
  QX2_fMechanismIgnoresQop = 1;
  OM_uint32 minor = 0;
  Bytes out;
  EXPECT_EQ(clientStep({}, &out, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000ecu);
  // The acceptor gets an empty token, yet the minor status is that of the switch, so the switch is
  // tested before the token.
  EXPECT_EQ(serverStep({}, &out, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000ecu);
  QX2_fMechanismIgnoresQop = 0;
}

}  // namespace
