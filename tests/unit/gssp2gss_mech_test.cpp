// The Kerberos bridge's context establishment over a scripted stand-in for
// the system GSS-API library: the framing of each step, the logon-data
// message, the gateway's capability answers, mutual authentication and the
// checks of every received length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2gss/gssp2gss.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A null value gives an empty vector whatever the length says, so no pointer arithmetic is done on
// null. The result is a copy that outlives the release of the buffer.
Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}
// The block comes from malloc because fakeReleaseBuffer hands it to free. An empty string still
// gets one byte, so the buffer has length 0 but a value that is not null.
qxgss_buffer_desc mallocBuffer(const std::string& s) {
  void* p = std::malloc(s.size() == 0 ? 1 : s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return {s.size(), p};
}

// The stand-in's script and what it saw.
struct Script {
  // False makes the second fakeInit step return flags 0x30 instead of 0x32, that is, without the
  // mutual-authentication bit 0x02.
  bool mutual = true;
  // Counts the calls that got as far as the system function, so a test can tell whether a token
  // was refused before that point.
  int initCalls = 0;
  OM_uint32 lastReqFlags = 0;
  // The token as the system function received it, after the bridge took off its framing.
  Bytes lastInput;
  // Stays empty until a credential is acquired, then holds the name's text, or "(default)" for a
  // null name.
  std::string acquiredFor;
} g;
// Only the addresses are used, as handles that are not null; the fakes neither read nor free them.
int g_ctxDummy, g_credDummy;

// Plays a two-step exchange and picks the step by the context handle: a null handle gets one and
// yields "AP-REQ", a set handle expects the gateway's answer. The input descriptor itself must not
// be null.
OM_uint32 fakeInit(OM_uint32* pMinor, qxgss_cred_id_t, qxgss_ctx_id_t* pCtx, qxgss_name_t, qxgss_OID,
                   OM_uint32 reqFlags, OM_uint32, qxgss_channel_bindings_t, qxgss_buffer_t pIn, qxgss_OID*,
                   qxgss_buffer_t pOut, OM_uint32* pRetFlags, OM_uint32*) {
  *pMinor = 0;
  ++g.initCalls;
  g.lastReqFlags = reqFlags;
  g.lastInput = bytesOf(*pIn);
  if (*pCtx == nullptr) {
    *pCtx = reinterpret_cast<qxgss_ctx_id_t>(&g_ctxDummy);
    *pOut = mallocBuffer("AP-REQ");
    *pRetFlags = reqFlags;
    return GSS_S_CONTINUE_NEEDED;
  }
  // The comparison is exact, so a token that still carried the 16-byte header would fail here.
  // Output and flags are then left as they were.
  if (g.lastInput != Bytes{'A', 'P', '-', 'R', 'E', 'P'}) return GSS_S_DEFECTIVE_TOKEN;
  *pOut = {0, nullptr};
  *pRetFlags = g.mutual ? 0x32 : 0x30;
  return GSS_S_COMPLETE;
}
// Puts a "W" in front of the plain text, so that expected bytes show what was wrapped: "user=bob "
// (9 bytes) becomes 10 bytes, and empty input becomes "W" alone. The null test matters because a
// std::string can't be built from a null pointer.
OM_uint32 fakeWrap(OM_uint32* pMinor, qxgss_ctx_id_t, int, qxgss_qop_t, qxgss_buffer_t pIn, int*,
                   qxgss_buffer_t pOut) {
  *pMinor = 0;
  *pOut = mallocBuffer("W" + std::string(static_cast<char*>(pIn->value) ? static_cast<char*>(pIn->value) : "",
                                         pIn->length));
  return GSS_S_COMPLETE;
}
// Resets the descriptor after freeing, so releasing it again only passes null to free.
OM_uint32 fakeReleaseBuffer(OM_uint32* pMinor, qxgss_buffer_t p) {
  *pMinor = 0;
  std::free(p->value);
  *p = {0, nullptr};
  return GSS_S_COMPLETE;
}
OM_uint32 fakeDelete(OM_uint32* pMinor, qxgss_ctx_id_t* p, qxgss_buffer_t) {
  *pMinor = 0;
  *p = nullptr;
  return GSS_S_COMPLETE;
}
// The name handle is really a std::string on the heap. fakeAcquire reads the text back from it,
// and the caller owns it until fakeReleaseName deletes it.
OM_uint32 fakeImportName(OM_uint32* pMinor, qxgss_buffer_t pText, qxgss_OID, qxgss_name_t* pOut) {
  *pMinor = 0;
  auto* s = new std::string(static_cast<char*>(pText->value), pText->length);
  *pOut = reinterpret_cast<qxgss_name_t>(s);
  return GSS_S_COMPLETE;
}
// Accepts only handles made by fakeImportName, or null; anything else would be deleted as a string
// it is not.
OM_uint32 fakeReleaseName(OM_uint32* pMinor, qxgss_name_t* p) {
  *pMinor = 0;
  delete reinterpret_cast<std::string*>(*p);
  *p = nullptr;
  return GSS_S_COMPLETE;
}
OM_uint32 fakeAcquire(OM_uint32* pMinor, qxgss_name_t name, OM_uint32, qxgss_OID_set, qxgss_cred_usage_t,
                      qxgss_cred_id_t* pCred, qxgss_OID_set*, OM_uint32*) {
  *pMinor = 0;
  g.acquiredFor = name != nullptr ? *reinterpret_cast<std::string*>(name) : "(default)";
  *pCred = reinterpret_cast<qxgss_cred_id_t>(&g_credDummy);
  return GSS_S_COMPLETE;
}
OM_uint32 fakeReleaseCred(OM_uint32* pMinor, qxgss_cred_id_t* p) {
  *pMinor = 0;
  *p = nullptr;
  return GSS_S_COMPLETE;
}

// Text the next fakeDisplayName call returns. It lies outside Script, so SetUp does not reset it.
std::string g_displayed;
int g_nameDummy;
// Fills in the source name alone; the other outputs stay untouched.
OM_uint32 fakeInquireContext(OM_uint32* pMinor, qxgss_ctx_id_t, qxgss_name_t* pSource, qxgss_name_t*, OM_uint32*,
                             qxgss_OID*, OM_uint32*, int*, int*) {
  *pMinor = 0;
  if (pSource != nullptr) *pSource = reinterpret_cast<qxgss_name_t>(&g_nameDummy);
  return GSS_S_COMPLETE;
}
OM_uint32 fakeDisplayName(OM_uint32* pMinor, qxgss_name_t, qxgss_buffer_t pOut, qxgss_OID*) {
  *pMinor = 0;
  *pOut = mallocBuffer(g_displayed);
  return GSS_S_COMPLETE;
}
// Clears the handle without deleting, because the name from fakeInquireContext is the address of a
// static int.
OM_uint32 fakeReleaseDummyName(OM_uint32* pMinor, qxgss_name_t* p) {
  *pMinor = 0;
  *p = nullptr;
  return GSS_S_COMPLETE;
}

// Builds the gateway's 16-byte header: four leading bytes, the body length in bytes 4 to 7, the
// flag in byte 8, the capabilities in bytes 9 to 12 and three zeros. Both numbers are big-endian,
// so a length of 6 becomes 00 00 00 06.
Bytes header(std::uint8_t seq, std::uint32_t len, std::uint8_t flag, std::uint32_t caps) {
  return {2, 2, seq, 1, std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len),
          flag, std::uint8_t(caps >> 24), std::uint8_t(caps >> 16), std::uint8_t(caps >> 8), std::uint8_t(caps), 0, 0,
          0};
}
// The header's length is taken from the body, so the message is consistent: the default body gives
// length 6 and 22 bytes in total. Tests of bad lengths alter the result afterwards.
Bytes reply(std::uint8_t seq, std::uint32_t caps, const std::string& body = "AP-REP") {
  Bytes b = header(seq, static_cast<std::uint32_t>(body.size()), 1, caps);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Binds the bridge's global function table to the fakes for one test at a time. The tests drive
// the handshake through step(), which keeps context and credential in the fixture between calls.
class Gssp2gssMech : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Script{};
    // Slots not assigned below stay null, so a test that needs another function has to bind it
    // itself.
    std::memset(&Gssp2gssFtnTable, 0, sizeof Gssp2gssFtnTable);
    Gssp2gssFtnTable.ftn_gssp_init_sec_context = fakeInit;
    Gssp2gssFtnTable.ftn_gssp_wrap = fakeWrap;
    Gssp2gssFtnTable.ftn_gssp_release_buffer = fakeReleaseBuffer;
    Gssp2gssFtnTable.ftn_gssp_delete_sec_context = fakeDelete;
    Gssp2gssFtnTable.ftn_gssp_import_name = fakeImportName;
    Gssp2gssFtnTable.ftn_gssp_release_name = fakeReleaseName;
    Gssp2gssFtnTable.ftn_gssp_acquire_cred = fakeAcquire;
    Gssp2gssFtnTable.ftn_gssp_release_cred = fakeReleaseCred;
    // A process-wide setting that one test clears; setting it here keeps that change from reaching
    // the next test.
    fKrb5MechanismIgnoresQop = 1;
    OM_uint32 minor = 0;
    qxgss_OID_set set = nullptr;
    ASSERT_EQ(gssp2gss_INT_SetGssSupportedNameTypes(&minor, &set), GSS_S_COMPLETE);
    // No test reads the returned set, so it is released at once; only the success of the call
    // counts.
    gssp_release_oid_set(nullptr, &set);
  }
  // Context and credential go first, while fakeDelete and fakeReleaseCred are still bound; the
  // table is cleared last.
  void TearDown() override {
    OM_uint32 minor = 0;
    if (m_ctx != nullptr) gssp2gss_delete_sec_context(&minor, &m_ctx, nullptr);
    if (m_cred != nullptr) gssp2gss_release_cred(&minor, &m_cred);
    std::memset(&Gssp2gssFtnTable, 0, sizeof Gssp2gssFtnTable);
  }

  // Turns the logon text into the fixture's credential. The name is needed only for the acquire
  // call and is released right after it; m_cred is released in TearDown.
  void acquire(const std::string& logon) {
    qxgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
    qxgss_name_t name = nullptr;
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_import_name(&minor, &text, GSS_C_NT_QVEL_MECHDATA_UTF8, &name), GSS_S_COMPLETE);
    ASSERT_EQ(gssp2gss_acquire_cred(&minor, name, 0, nullptr, 1, &m_cred, nullptr, nullptr), GSS_S_COMPLETE)
        << std::hex << minor;
    gssp2gss_release_name(&minor, &name);
  }

  // Makes one handshake call. An empty input is passed as length 0 with a null value, which is how
  // the exchange starts; later calls go on with the context that the first one left in m_ctx.
  OM_uint32 step(const Bytes& in, Bytes* pOut, OM_uint32* pMinor) {
    qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
    qxgss_buffer_desc out{0, nullptr};
    OM_uint32 flags = 0;
    OM_uint32 major = gssp2gss_init_sec_context(pMinor, m_cred, &m_ctx, nullptr, nullptr, 0, 0, nullptr, &input,
                                                nullptr, &out, &flags, nullptr);
    *pOut = bytesOf(out);
    // The output was copied just before, so the library's buffer can go even when the step failed.
    gssp_release_buffer(nullptr, &out);
    return major;
  }

  // Reads the bridge's own context structure, so an earlier step must have made m_ctx.
  Ctx_Status state() const {
    return reinterpret_cast<gssp2gss_ctx_id_desc_int_struct*>(m_ctx)->ContextAddOn.CompletionStatusFlag;
  }

  qxgss_ctx_id_t m_ctx = nullptr;
  qxgss_cred_id_t m_cred = nullptr;
};

TEST_F(Gssp2gssMech, FirstTokenAsksForMutualAuthentication) {
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  // Read with the layout of header(): length 6 in bytes 4 to 7, flag 1, capabilities 2, three
  // zeros, then the system's token unchanged.
  const Bytes want{0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00,
                   0x00, 0x02, 0x00, 0x00, 0x00, 'A',  'P',  '-',  'R',  'E',  'Q'};
  EXPECT_EQ(out, want);
  // step() passes request flags of 0, so the bit seen by fakeInit was added by the bridge.
  EXPECT_EQ(g.lastReqFlags & 0x02u, 0x02u);
  EXPECT_EQ(state(), CTX_SETUP_PARTIAL);
}

TEST_F(Gssp2gssMech, LogonDataMessageWhenTheGatewayAsks) {
  acquire("alice@EXAMPLE.COM user=bob");
  // Only the part before the space reaches the system library as a name; "user=bob" is the extra
  // logon data.
  EXPECT_EQ(g.acquiredFor, "alice@EXAMPLE.COM");
  // Only the extra logon data is kept, and only enciphered.
  const auto* pCred = reinterpret_cast<gssp2gss_cred_id_int_desc_struct*>(m_cred);
  const std::string held(static_cast<char*>(pCred->CredAddOn.ExtLogdata.value), pCred->CredAddOn.ExtLogdata.length);
  // Without this check the two searches below would also pass on an empty buffer.
  EXPECT_GT(held.size(), 0u);
  EXPECT_EQ(held.find("user=bob"), std::string::npos);
  EXPECT_EQ(held.find("alice"), std::string::npos);

  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(step(reply(INITMSG, 2), &out, &minor), GSS_S_COMPLETE) << std::hex << minor;
  // A successful step reports a minor status too, so a value other than zero does not by itself
  // mean failure.
  EXPECT_EQ(minor, 0x230002bcu);
  // The logon-data header, then a whole wrap token: its own header and the
  // system's token.
  const Bytes want{0x02, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x01, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x02, 0x03, 0xff, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'W',  'u',  's',  'e',  'r',  '=',  'b',
                   'o',  'b',  ' '};
  // The inner length 0x0a is "W" plus the nine bytes of "user=bob ", trailing space included. The
  // outer length 0x1a is 26: the inner 16-byte header and those 10 bytes.
  EXPECT_EQ(out, want);
  EXPECT_EQ(state(), CTX_SETUP_COMPLETE);
  EXPECT_EQ(reinterpret_cast<gssp2gss_ctx_id_desc_int_struct*>(m_ctx)->ContextAddOn.PeerType, 2);
}

TEST_F(Gssp2gssMech, EmptyLogonDataMessageWithoutExtraLogonData) {
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(step(reply(INITMSG, 2), &out, &minor), GSS_S_COMPLETE);
  // With nothing to send, the message still goes out around a wrapped empty string: inner length 1
  // for "W", outer length 0x11, which is 16 + 1.
  const Bytes want{0x02, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x02, 0x03, 0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'W'};
  EXPECT_EQ(out, want);
}

TEST_F(Gssp2gssMech, GatewayWithoutLogonDataCapability) {
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  // Capabilities of 0 and no extra logon data: the context completes and there is no further token
  // to send.
  ASSERT_EQ(step(reply(INITMSG, 0), &out, &minor), GSS_S_COMPLETE);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state(), CTX_SETUP_COMPLETE);
}

TEST_F(Gssp2gssMech, ExtraLogonDataButNoCapabilityFails) {
  acquire("alice@R profile=p1");
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  // The same answer as in the test before, but now the credential holds extra logon data that the
  // gateway can't take, so the step fails instead of dropping it.
  EXPECT_EQ(step(reply(INITMSG, 0), &out, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30002f9u);
}

TEST_F(Gssp2gssMech, WithoutMutualAuthenticationNothingCompletes) {
  // The gateway offers capability 2 below, so the missing mutual flag is the one thing that
  // differs from a run that completes.
  g.mutual = false;
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(step(reply(INITMSG, 2), &out, &minor), GSS_S_FAILURE);
  EXPECT_TRUE(out.empty());  // no logon data goes to an unverified peer
  EXPECT_NE(state(), CTX_SETUP_COMPLETE);
}

TEST_F(Gssp2gssMech, ConfirmationBeforeKerberosCompletesIsRefused) {
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(step(header(CONFMSG, 0, 1, 0), &out, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(state(), CTX_SETUP_PARTIAL);
  // Still the one call from the first step: the confirmation was refused without asking the system
  // library.
  EXPECT_EQ(g.initCalls, 1);
}

TEST_F(Gssp2gssMech, ConfirmationAfterKerberosCompletes) {
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(step(reply(CONTMSG, 0), &out, &minor), GSS_S_COMPLETE);
  // The step above already completed the context. Setting it back to partial gives the
  // confirmation a state to change.
  reinterpret_cast<gssp2gss_ctx_id_desc_int_struct*>(m_ctx)->ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
  EXPECT_EQ(step(header(CONFMSG, 0, 1, 0), &out, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(state(), CTX_SETUP_COMPLETE);
  // The confirmation finishes the context without a third call to the system function.
  EXPECT_EQ(g.initCalls, 2);
}

TEST_F(Gssp2gssMech, ReceivedLengthsAreChecked) {
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  // Six bytes, fewer than the 16 of a header.
  const Bytes shortToken{2, 2, 1, 1, 0, 0};
  EXPECT_EQ(step(shortToken, &out, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe30002c0u);
  Bytes lying = reply(INITMSG, 2);
  // Byte 7 is the low byte of the length, so the header now announces 32 bytes while 6 follow.
  lying[7] = 0x20;  // claims more than follows
  EXPECT_EQ(step(lying, &out, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe30002c0u);
  // Neither bad token reached the system function.
  EXPECT_EQ(g.initCalls, 1);
}

TEST_F(Gssp2gssMech, FirstCallWithATokenMakesNoContext) {
  Bytes out;
  OM_uint32 minor = 0;
  EXPECT_EQ(step({1, 2, 3}, &out, &minor), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, 0xe30002c0u);
  // A refused first call leaves the handle null, so there is nothing for TearDown to delete.
  EXPECT_EQ(m_ctx, nullptr);
}

TEST_F(Gssp2gssMech, FirstCallNeedsMechanismIgnoresQop) {
  fKrb5MechanismIgnoresQop = 0;
  Bytes out;
  OM_uint32 minor = 0;
  EXPECT_EQ(step({}, &out, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000ecu);
  EXPECT_EQ(m_ctx, nullptr);
}

TEST_F(Gssp2gssMech, UnboundSystemFunction) {
  // An empty slot has to end in a status, not in a call through a null pointer.
  Gssp2gssFtnTable.ftn_gssp_init_sec_context = nullptr;
  Bytes out;
  OM_uint32 minor = 0;
  EXPECT_EQ(step({}, &out, &minor), GSS_S_UNAVAILABLE);
  EXPECT_EQ(minor, 0xe1000067u);
}

TEST_F(Gssp2gssMech, AnInitiatorHasNothingToExport) {
  OM_uint32 minor = 0;
  Bytes out;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  qxgss_buffer_desc token{0, nullptr};
  EXPECT_EQ(gssp2gss_export_sec_context(&minor, &m_ctx, &token), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe30002d9u);
  // After the failed export the caller still holds the context, and TearDown deletes it.
  EXPECT_NE(m_ctx, nullptr);
}

struct UserDomainCase {
  std::string displayed;
  const char* user;
  const char* domain;  // null: none
};
TEST_F(Gssp2gssMech, UserAndDomainOfTheSourceName) {
  Gssp2gssFtnTable.ftn_gssp_inquire_context = fakeInquireContext;
  Gssp2gssFtnTable.ftn_gssp_display_name = fakeDisplayName;
  // The source name is now a dummy address, which fakeReleaseName would try to delete as a string.
  Gssp2gssFtnTable.ftn_gssp_release_name = fakeReleaseDummyName;
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  // The expected user ends at the first backslash or at sign, and the domain follows the first at
  // sign that is not escaped. An empty domain is reported as null, but an empty user as "".
  const UserDomainCase cases[] = {
      {"alice@EXAMPLE.COM", "alice", "EXAMPLE.COM"},
      {"a\\@b@REALM", "a", "REALM"},  // a, backslash, escaped at sign, b
      {"ab\\@cd", "ab", nullptr},
      {"alice@", "alice", nullptr},
      {"alice", "alice", nullptr},
      {"@R", "", "R"},
  };
  for (const UserDomainCase& c : cases) {
    g_displayed = c.displayed;
    char* user = nullptr;
    char* domain = nullptr;
    ASSERT_EQ(gssp2gss_get_client_domain_username(&minor, m_ctx, &user, &domain), GSS_S_COMPLETE) << c.displayed;
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user, c.user) << c.displayed;
    if (c.domain == nullptr) {
      EXPECT_EQ(domain, nullptr) << c.displayed;
    } else {
      ASSERT_NE(domain, nullptr) << c.displayed;
      EXPECT_STREQ(domain, c.domain) << c.displayed;
    }
    // Both strings belong to the caller; free accepts the null domain.
    std::free(user);
    std::free(domain);
  }
  // An empty display name is an error, although its buffer has a value that is not null.
  g_displayed = "";
  char* user = nullptr;
  char* domain = nullptr;
  EXPECT_EQ(gssp2gss_get_client_domain_username(&minor, m_ctx, &user, &domain), GSS_S_BAD_NAME);
  EXPECT_EQ(minor, 0xe30002ddu);
}

TEST_F(Gssp2gssMech, UserPropertiesOnlyForACompleteContext) {
  Bytes out;
  OM_uint32 minor = 0;
  ASSERT_EQ(step({}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  // Starts with a length and a pointer, so the checks below show that the call cleared both. The
  // context is only partial at this point, yet the call succeeds.
  qxgss_buffer_desc props{1, &g_nameDummy};
  EXPECT_EQ(gssp2gss_inquire_properties_for_user(&minor, m_ctx, &props), GSS_S_COMPLETE);
  EXPECT_EQ(props.length, 0u);
  EXPECT_EQ(props.value, nullptr);
  EXPECT_EQ(gssp2gss_inquire_properties_for_user(&minor, m_ctx, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe30002deu);
}

}  // namespace
