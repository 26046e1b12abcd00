// QXNEGO's context tokens byte for byte (every vector laid out by hand from
// the token's table: identifiers 0xE0+n constructed, 0xC0+n primitive,
// INTEGER contents in the fewest two's-complement octets), what a received
// token does to the context, and malformed tokens with the status each gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2qxnego/qxnego_log.h"
#include "gssp2qxnego/qxnego_tokens.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A null value gives an empty vector whatever the length says, so a cleared descriptor compares as
// no octets. The result is a copy and stays usable after the buffer is released.
Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}
std::string textOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const char*>(b.value);
  return p == nullptr ? std::string{} : std::string(p, b.length);
}

// The copy comes from malloc because it is handed over to a context, whose destructor passes it to
// gssp_release_buffer. Empty input returns the null descriptor, so the malloc and memcpy below are
// never reached with size zero.
qxgss_buffer_desc heapCopy(const Bytes& bytes) {
  if (bytes.empty()) return {0, nullptr};
  void* p = std::malloc(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return {bytes.size(), p};
}
// Text is stored as length and octets, without a terminating NUL: "al" becomes a buffer of length
// 2, which is also what goes on the wire.
qxgss_buffer_desc heapText(const std::string& s) { return heapCopy(Bytes(s.begin(), s.end())); }

// Mechanism OIDs of the test: 1.2.3, 1.2.4, 1.2.5, 1.2.6.
unsigned char g_oidA[] = {0x2a, 0x03};
// In the encoding the first octet packs the first two arcs, 40 * 1 + 2 = 42 = 0x2A, and the second
// is the third arc. The four OIDs therefore differ in their last octet only, and a comparison that
// stopped at the first octet would confuse them.
unsigned char g_oidB[] = {0x2a, 0x04};
unsigned char g_oidC[] = {0x2a, 0x05};
unsigned char g_oidD[] = {0x2a, 0x06};
// Entries point to these descriptors and do not own them. They have static lifetime, so tests can
// check by address (&g_mechA) that a local entry still has its original OID.
qxgss_OID_desc g_mechA{2, g_oidA};
qxgss_OID_desc g_mechB{2, g_oidB};
qxgss_OID_desc g_mechC{2, g_oidC};
qxgss_OID_desc g_mechD{2, g_oidD};

// Value-initialising the descriptor leaves the status words zero and the buffers null, so a test
// sets only what it needs. The buffers a test adds afterwards belong to whichever Ctx receives the
// entry. mechIndex matters only where a test later looks at SelectedMechInfoIndex.
NegMechEntry_desc entry(qxgss_OID pOid, NegMechState_et state, NegMechReason_et reason, bool fChanged,
                        std::int32_t mechIndex = 0) {
  NegMechEntry_desc e{};
  e.pMechOid = pOid;
  e.MechState = state;
  e.MechReason = reason;
  e.IsMechStateChanged = fChanged ? 1 : 0;
  e.IsMechLocal = 1;
  e.MechIndex = mechIndex;
  return e;
}

// A negotiation context the test owns and releases whole.
struct Ctx {
  NegContext_desc c{};
  // Entries are copied member by member, so the heap buffers inside them pass to the context; the
  // local variables they came from must not release them as well. Both selection indexes start at
  // -1, meaning nothing is selected, since 0 is a real position in the list.
  Ctx(bool fInitiator, std::vector<NegMechEntry_desc> entries) {
    c.IsInitiator = fInitiator ? 1 : 0;
    c.NegState = NEG_STATE_INCOMPLETE;
    c.NegStateFromPeer = NEG_STATE_INCOMPLETE;
    c.SelectedMechInfoIndex = -1;
    c.SelectedMechListIndex = -1;
    c.NegMechList.Count = static_cast<std::uint32_t>(entries.size());
    // One slot more than needed keeps the size passed to calloc above zero even for an empty entry
    // list. The array has to come from the C heap, because the destructor gives it to free.
    c.NegMechList.pNegMech = static_cast<NegMechEntry_desc*>(std::calloc(entries.size() + 1, sizeof(NegMechEntry_desc)));
    for (std::size_t i = 0; i < entries.size(); ++i) c.NegMechList.pNegMech[i] = entries[i];
    // EXPECT rather than ASSERT: googletest's fatal assertions return from the enclosing function,
    // which a constructor does not allow.
    EXPECT_EQ(QXNEGO_INT_InitNegLog(nullptr, &c.NegLog), GSS_S_COMPLETE);
  }
  // The loop follows NegMechList.Count as it stands at the end, so entries that decoding appended
  // are released along with those of the test. A test that sets Count to 0 has to restore it
  // first, or the loop skips the entries.
  ~Ctx() {
    for (std::uint32_t i = 0; i < c.NegMechList.Count; ++i) {
      NegMechEntry_desc& e = c.NegMechList.pNegMech[i];
      gssp_release_buffer(nullptr, &e.GssMinorStatusText);
      gssp_release_buffer(nullptr, &e.InputToken);
      gssp_release_buffer(nullptr, &e.OutputToken);
      gssp_release_buffer(nullptr, &e.SsoAuthenticationIdBuf);
      // Only the OID copy taken from the peer is freed. pMechOid is left alone, as it points
      // either to a static descriptor of the test or to this same MechOidFromPeer.
      std::free(e.MechOidFromPeer.elements);
    }
    std::free(c.NegMechList.pNegMech);
    gssp_release_buffer(nullptr, &c.AuthenticationIdBuf);
    gssp_release_buffer(nullptr, &c.UserNameBuf);
    gssp_release_buffer(nullptr, &c.ProfileNameBuf);
    QXNEGO_INT_ReleaseNegLog(&c.NegLog);
  }
  // There is no bounds check, so tests assert Count before indexing an appended entry. Take
  // references only after a token is processed: an unknown mechanism grows the list, and its
  // entries may move.
  NegMechEntry_desc& operator[](std::size_t i) { return c.NegMechList.pNegMech[i]; }
  // A record without text yields an empty string, so the position in the vector always equals the
  // record's index in the log.
  std::vector<std::string> logTexts() const {
    std::vector<std::string> v;
    for (std::uint32_t i = 0; i < c.NegLog.Count; ++i)
      v.push_back(c.NegLog.pRecords[i].pszLogString ? c.NegLog.pRecords[i].pszLogString : "");
    return v;
  }
};

// Holds the result of one construct call. The destructor releases the token, so each call needs an
// Out of its own; reusing one would overwrite the descriptor and lose the first buffer.
struct Out {
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  qxgss_buffer_desc token{0, nullptr};
  ~Out() { gssp_release_buffer(nullptr, &token); }
};

void construct(Out& o, NegMechTokenType_et type, Ctx& ctx) {
  o.major = QXNEGO_INT_ConstructOutputToken(&o.minor, type, &ctx.c, &o.token);
}

// The const_cast is there because the descriptor's value pointer is not const. The octets stay
// with the caller, often in a local vector, so whatever the context keeps from a token has to be a
// copy. An empty vector arrives as length 0, which is the "no octets" case of the malformed table.
OM_uint32 process(OM_uint32* pMinor, NegMechTokenType_et type, const Bytes& token, Ctx& ctx) {
  qxgss_buffer_desc in{token.size(), const_cast<unsigned char*>(token.data())};
  return QXNEGO_INT_ProcessInputToken(pMinor, type, &in, &ctx.c);
}

// The client's first token: candidate A available with its first token
// 01 02 03, B rejected after a failed call (major 0xd0000, minor
// 0xe3000406, text "x"), C rejected earlier and unchanged (not sent);
// authcid "al", user "u".
const Bytes kClientInit = {
    0xE0, 0x37,                                            // NegTokenInit, 55 octets
    0xE0, 0x2B,                                            //   NegMechList, 43
    0xE0, 0x0F,                                            //     NegMech A, 15
    0xC0, 0x02, 0x2A, 0x03,                                //       OID 1.2.3
    0xC1, 0x01, 0x01,                                      //       Available
    0xC2, 0x01, 0x01,                                      //       reason Available
    0xC6, 0x03, 0x01, 0x02, 0x03,                          //       token
    0xE0, 0x18,                                            //     NegMech B, 24
    0xC0, 0x02, 0x2A, 0x04,                                //       OID 1.2.4
    0xC1, 0x01, 0x03,                                      //       Rejected
    0xC2, 0x01, 0x02,                                      //       GSSAPI Error
    0xC3, 0x03, 0x0D, 0x00, 0x00,                          //       major 0xd0000
    0xC4, 0x04, 0xE3, 0x00, 0x04, 0x06,                    //       minor 0xe3000406
    0xC5, 0x01, 0x78,                                      //       "x"
    0xC1, 0x01, 0x02,                                      //   NegState Incomplete
    0xC2, 0x02, 0x61, 0x6C,                                //   authcid "al"
    0xC4, 0x01, 0x75,                                      //   user "u"
};

// The lengths of kClientInit add up from the inside. A is 4 + 3 + 3 + 5 = 15, B is 4 + 3 + 3 + 5 +
// 6 + 3 = 24. With a two-octet header each they make a list of 17 + 26 = 43, and the token holds
// 45 + 3 + 4 + 3 = 55.
TEST(QxnegoTokenGolden, ClientNegTokenInit) {
  auto b = entry(&g_mechB, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_GSSAPI_ERROR, true);
  // The two status words cover both signs of INTEGER. 0xd0000 needs three octets, 0D 00 00,
  // because the top bit of 0D is clear. 0xe3000406 has its top bit set and still goes out as four
  // octets, E3 00 04 06, with no leading 00: it is written as a negative 32-bit value.
  b.GssMajorStatus = 0xd0000;
  b.GssMinorStatus = 0xe3000406;
  b.GssMinorStatusText = heapText("x");
  auto a = entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true);
  a.OutputToken = heapCopy({1, 2, 3});
  Ctx ctx(true, {a, b, entry(&g_mechC, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_SSO_REQUIRED, false)});
  ctx.c.AuthenticationIdBuf = heapText("al");
  ctx.c.UserNameBuf = heapText("u");
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_INIT, ctx);
  ASSERT_EQ(o.major, GSS_S_COMPLETE) << std::hex << o.minor;
  // Success has a minor status of its own, 0x230003e8, so a test for zero would take a good call
  // for a failed one. Decoding a token reports the same value.
  EXPECT_EQ(o.minor, 0x230003e8u);
  EXPECT_EQ(bytesOf(o.token), kClientInit);
  // Written entries are no longer changed; A stays Available, so it is
  // sent again (without its reason) in the next token.
  EXPECT_EQ(ctx[0].IsMechStateChanged, 0u);
  EXPECT_EQ(ctx[1].IsMechStateChanged, 0u);
}

TEST(QxnegoTokenGolden, SingleSignOnNegTokenInitWithProfile) {
  auto a = entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true);
  a.SsoAuthenticationIdBuf = heapText("s");
  Ctx ctx(true, {a});
  // With IsSso set the identity travels inside the NegMech as item 7, and the context's authcid
  // must stay empty. Setting both is refused with 0xe30003f3, and setting neither with 0xe300041c,
  // as the Refusals test shows.
  ctx.c.IsSso = 1;
  ctx.c.ProfileNameBuf = heapText("p");
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_INIT, ctx);
  ASSERT_EQ(o.major, GSS_S_COMPLETE) << std::hex << o.minor;
  const Bytes expected = {
      0xE0, 0x1A,                          // NegTokenInit, 26
      0xE0, 0x0F,                          //   NegMechList, 15
      0xE0, 0x0D,                          //     NegMech A, 13
      0xC0, 0x02, 0x2A, 0x03,              //       OID
      0xC1, 0x01, 0x01,                    //       Available
      0xC2, 0x01, 0x01,                    //       reason Available
      0xC7, 0x01, 0x73,                    //       SSO authcid "s"
      0xC1, 0x01, 0x02,                    //   Incomplete
      0xC3, 0x01, 0x01,                    //   IsSso 1 (no authcid)
      0xC5, 0x01, 0x70,                    //   profile "p"
  };
  EXPECT_EQ(bytesOf(o.token), expected);
}

// The change flag decides whether a reason is sent. A is Available but unchanged, so it goes with
// state and token only, 4 + 3 + 4 = 11 octets. B is Rejected and changed, so it goes with its
// reason, 4 + 3 + 3 = 10. The list is 13 + 12 = 25 and the token 27 + 3 + 3 = 33.
TEST(QxnegoTokenGolden, AcceptorIncompleteWithPolicyApplied) {
  auto a = entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, false);
  a.OutputToken = heapCopy({0x0a, 0x0b});
  Ctx ctx(false, {a, entry(&g_mechB, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_NOT_AVAILABLE_AT_SERVER, true)});
  // Item 3 depends on the token type: here, in a NegTokenResp, it is the policy flag, while in a
  // NegTokenInit the same identifier 0xC3 carries IsSso.
  ctx.c.IsPolicyApplied = 1;
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_RESP, ctx);
  ASSERT_EQ(o.major, GSS_S_COMPLETE) << std::hex << o.minor;
  const Bytes expected = {
      0xE1, 0x21,                          // NegTokenResp, 33
      0xE0, 0x19,                          //   NegMechList, 25
      0xE0, 0x0B,                          //     NegMech A, 11 (unchanged: no reason)
      0xC0, 0x02, 0x2A, 0x03,              //
      0xC1, 0x01, 0x01,                    //       Available
      0xC6, 0x02, 0x0A, 0x0B,              //       token
      0xE0, 0x0A,                          //     NegMech B, 10
      0xC0, 0x02, 0x2A, 0x04,              //
      0xC1, 0x01, 0x03,                    //       Rejected
      0xC2, 0x01, 0x04,                    //       Not Available at Server
      0xC1, 0x01, 0x02,                    //   Incomplete
      0xC3, 0x01, 0x01,                    //   IsPolicyApplied
  };
  EXPECT_EQ(bytesOf(o.token), expected);
}

// B is Rejected and already reported, so it is left out of the list and only A is written. The
// outer length is 14 for the list with its header, 3 for the state and 4 for the selected OID, 21
// in all.
TEST(QxnegoTokenGolden, AcceptorCompletedNamesTheSelection) {
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_SELECTED, NEG_MECH_REASON_DUE_TO_RANK, true),
                  entry(&g_mechB, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_DUE_TO_POLICY, false)});
  ctx.c.NegState = NEG_STATE_COMPLETED;
  // The encoder finds the OID for item 2 through this index into NegMechList.
  // SelectedMechInfoIndex is left at -1, which shows that building the token does not depend on
  // it.
  ctx.c.SelectedMechListIndex = 0;
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_RESP, ctx);
  ASSERT_EQ(o.major, GSS_S_COMPLETE) << std::hex << o.minor;
  const Bytes expected = {
      0xE1, 0x15,                          // NegTokenResp, 21
      0xE0, 0x0C,                          //   NegMechList, 12
      0xE0, 0x0A,                          //     NegMech A, 10
      0xC0, 0x02, 0x2A, 0x03,              //
      0xC1, 0x01, 0x02,                    //       Selected
      0xC2, 0x01, 0x06,                    //       Due to Rank
      0xC1, 0x01, 0x01,                    //   Completed
      0xC2, 0x02, 0x2A, 0x03,              //   selected mechanism
  };
  EXPECT_EQ(bytesOf(o.token), expected);
}

// A rejection carries no selected mechanism, so the token ends with the state: 14 octets of list
// with its header plus 3 make 17 = 0x11. The changed entry still gives its reason, which tells the
// client why it was refused.
TEST(QxnegoTokenGolden, AcceptorReject) {
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_DUE_TO_POLICY, true)});
  ctx.c.NegState = NEG_STATE_REJECT;
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_RESP, ctx);
  ASSERT_EQ(o.major, GSS_S_COMPLETE) << std::hex << o.minor;
  const Bytes expected = {0xE1, 0x11, 0xE0, 0x0C, 0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x03,
                          0xC1, 0x01, 0x03, 0xC2, 0x01, 0x05, 0xC1, 0x01, 0x03};
  EXPECT_EQ(bytesOf(o.token), expected);
}

// Lengths above 127 take the form 0x81 followed by one octet. The token item is 3 + 200 = 203
// octets, the NegMech 4 + 3 + 203 = 210, the list 3 + 210 = 213, and the whole contents 3 + 213 +
// 3 = 219. Each level has to count the three-octet header of the level below it, not two.
TEST(QxnegoTokenGolden, InitiatorLaterStepUsesLongLengths) {
  auto a = entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, false);
  a.OutputToken = heapCopy(Bytes(200, 0x5a));
  Ctx ctx(true, {a});
  ctx.c.TokenNum = 1;
  // The authcid is set but has no place in the expected octets: an initiator sends it in a
  // NegTokenInit, not in a later NegTokenResp. Having it here also means that the refusal at the
  // end cannot come from a missing authcid.
  ctx.c.AuthenticationIdBuf = heapText("al");
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_RESP, ctx);
  ASSERT_EQ(o.major, GSS_S_COMPLETE) << std::hex << o.minor;
  Bytes expected = {0xE1, 0x81, 0xDB,                     // NegTokenResp, 219
                    0xE0, 0x81, 0xD5,                     //   NegMechList, 213
                    0xE0, 0x81, 0xD2,                     //     NegMech, 210
                    0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01,
                    0xC6, 0x81, 0xC8};                    //       token, 200
  expected.insert(expected.end(), 200, 0x5a);
  expected.insert(expected.end(), {0xC1, 0x01, 0x02});
  EXPECT_EQ(bytesOf(o.token), expected);
  // A second NegTokenInit from a later step is refused.
  Out again;
  // The refusal has the same minor status as an acceptor asking for a NegTokenInit. A second Out
  // keeps the first token's buffer from being overwritten.
  construct(again, NEG_MECH_TOKENTYPE_INIT, ctx);
  EXPECT_EQ(again.major, GSS_S_FAILURE);
  EXPECT_EQ(again.minor, 0xe300040cu);
}

// Once the peer's state is Completed or Reject there is nothing left to say. The call succeeds
// with an empty token, so a caller has to look at the length as well as the status.
TEST(QxnegoTokenGolden, NoTokenAfterThePeerCompletedOrRejected) {
  for (NegState_et peer : {NEG_STATE_COMPLETED, NEG_STATE_REJECT}) {
    Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
    ctx.c.NegStateFromPeer = peer;
    Out o;
    construct(o, NEG_MECH_TOKENTYPE_RESP, ctx);
    EXPECT_EQ(o.major, GSS_S_COMPLETE);
    EXPECT_EQ(o.minor, 0x230003e8u);
    EXPECT_EQ(o.token.length, 0u);
    EXPECT_EQ(o.token.value, nullptr);
    // The flag stays set because no entry was written. Clearing it would mark a change as reported
    // that never went out.
    EXPECT_EQ(ctx[0].IsMechStateChanged, 1u);
  }
}

// Refusals of the encoders, in the order they are checked.
TEST(QxnegoTokenEncode, Refusals) {
  struct Case {
    const char* name;
    NegMechTokenType_et type;
    // A plain function pointer is enough, since none of the lambdas captures anything. Each gets a
    // context that would otherwise encode, and changes only what its case is about.
    void (*setup)(Ctx&);
    OM_uint32 major;
    OM_uint32 minor;
  };
  const Case cases[] = {
      {"type 0", static_cast<NegMechTokenType_et>(0), [](Ctx&) {}, GSS_S_FAILURE, 0xe300040bu},
      {"type 3", static_cast<NegMechTokenType_et>(3), [](Ctx&) {}, GSS_S_FAILURE, 0xe300040bu},
      {"init by acceptor", NEG_MECH_TOKENTYPE_INIT, [](Ctx& x) { x.c.IsInitiator = 0; }, GSS_S_FAILURE, 0xe300040cu},
      {"init state 1", NEG_MECH_TOKENTYPE_INIT, [](Ctx& x) { x.c.NegState = NEG_STATE_COMPLETED; }, GSS_S_FAILURE,
       0xe300040fu},
      {"init state 3", NEG_MECH_TOKENTYPE_INIT, [](Ctx& x) { x.c.NegState = NEG_STATE_REJECT; }, GSS_S_FAILURE,
       0xe300040fu},
      {"init empty list", NEG_MECH_TOKENTYPE_INIT, [](Ctx& x) { x.c.NegMechList.Count = 0; }, GSS_S_FAILURE,
       0xe3000408u},
      {"init SSO with authcid", NEG_MECH_TOKENTYPE_INIT, [](Ctx& x) { x.c.IsSso = 1; }, GSS_S_FAILURE, 0xe30003f3u},
      {"init no authcid", NEG_MECH_TOKENTYPE_INIT,
       [](Ctx& x) { gssp_release_buffer(nullptr, &x.c.AuthenticationIdBuf); }, GSS_S_FAILURE, 0xe300041cu},
      {"init nothing to report", NEG_MECH_TOKENTYPE_INIT,
       [](Ctx& x) {
         // Both lines are needed to leave nothing to send: an Available entry is written even when
         // unchanged, and a Rejected one is written while its change flag is set. The list still
         // has an entry, so the status differs from the one for an empty list.
         x[0].MechState = NEG_MECH_STATE_REJECTED;
         x[0].IsMechStateChanged = 0;
       },
       GSS_S_FAILURE, 0xe300041au},
      {"init entry without OID", NEG_MECH_TOKENTYPE_INIT, [](Ctx& x) { x[0].pMechOid = nullptr; }, GSS_S_FAILURE,
       0xe30003f6u},
      {"resp state 0", NEG_MECH_TOKENTYPE_RESP, [](Ctx& x) { x.c.NegState = NEG_STATE_INVALID; }, GSS_S_FAILURE,
       0xe300040fu},
      {"resp state 5", NEG_MECH_TOKENTYPE_RESP, [](Ctx& x) { x.c.NegState = static_cast<NegState_et>(5); },
       GSS_S_FAILURE, 0xe300040fu},
      {"resp empty list", NEG_MECH_TOKENTYPE_RESP, [](Ctx& x) { x.c.NegMechList.Count = 0; }, GSS_S_FAILURE,
       0xe3000408u},
      {"resp completed, no selection", NEG_MECH_TOKENTYPE_RESP, [](Ctx& x) { x.c.NegState = NEG_STATE_COMPLETED; },
       GSS_S_FAILURE, 0xe30003f6u},
      {"resp completed, selection past the list", NEG_MECH_TOKENTYPE_RESP,
       [](Ctx& x) {
         x.c.NegState = NEG_STATE_COMPLETED;
         // The list has one entry, so 0 is the only valid index and 1 is the first past the end.
         // The case before it relies on the constructor's -1 and gets the same status.
         x.c.SelectedMechListIndex = 1;
       },
       GSS_S_FAILURE, 0xe30003f6u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh context for every case keeps one setup from affecting the next. It is an initiator's
    // context even for the NegTokenResp cases, as either side may build that type.
    Ctx ctx(true, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
    ctx.c.AuthenticationIdBuf = heapText("al");
    k.setup(ctx);
    Out o;
    construct(o, k.type, ctx);
    EXPECT_EQ(o.major, k.major);
    EXPECT_EQ(o.minor, k.minor) << std::hex << o.minor;
    // A refused call leaves no partial token behind, so a caller has nothing to send or release.
    EXPECT_EQ(o.token.length, 0u);
    EXPECT_EQ(o.token.value, nullptr);
    // Two of the setups set Count to 0. The destructor walks Count entries, so the real number is
    // put back before the context goes away.
    ctx.c.NegMechList.Count = 1;
  }
  // Missing arguments are calling errors.
  Ctx ctx(true, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
  OM_uint32 minor = 0;
  // Called directly because construct always passes both pointers. In GSS-API the top octet of the
  // major status is the calling error and the next the routine error: 0x20d0000 is 2, a parameter
  // that could not be written, with 0x0d, the general failure. The missing context below gives 1,
  // a parameter that could not be read.
  EXPECT_EQ(QXNEGO_INT_ConstructOutputToken(&minor, NEG_MECH_TOKENTYPE_INIT, &ctx.c, nullptr), 0x20d0000u);
  EXPECT_EQ(minor, 0xe30003fau);
  // The descriptor starts out with a length of 5 and a pointer to a local variable, so the zeros
  // checked below can only come from the call clearing it. The call must overwrite the old value
  // and not release it, as it is no heap buffer.
  qxgss_buffer_desc out{5, &minor};
  EXPECT_EQ(QXNEGO_INT_ConstructOutputToken(&minor, NEG_MECH_TOKENTYPE_INIT, nullptr, &out), 0x10d0000u);
  EXPECT_EQ(minor, 0xe30003f6u);
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(out.value, nullptr);
}

// The round trip on the acceptor's side: the client's token is merged into the local list, then a
// reply is built from the same context. The local list is A and D, the token names A and B, so the
// test covers a mechanism known to both, one known here only and one known to the peer only.
TEST(QxnegoTokenDecode, AcceptorReadsTheClientsFirstToken) {
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true, 4),
                  entry(&g_mechD, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true, 5)});
  OM_uint32 minor = 0;
  ASSERT_EQ(process(&minor, NEG_MECH_TOKENTYPE_INIT, kClientInit, ctx), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(minor, 0x230003e8u);
  EXPECT_EQ(ctx.c.NegStateFromPeer, NEG_STATE_INCOMPLETE);
  EXPECT_EQ(textOf(ctx.c.AuthenticationIdBuf), "al");
  EXPECT_EQ(textOf(ctx.c.UserNameBuf), "u");
  EXPECT_EQ(ctx.c.ProfileNameBuf.length, 0u);
  EXPECT_EQ(ctx.c.IsSso, 0u);

  ASSERT_EQ(ctx.c.NegMechList.Count, 3u);
  // A was matched by its OID. It takes the peer's token as its input and keeps its local state,
  // reason and static OID descriptor, so no new entry is made for it.
  EXPECT_EQ(ctx[0].IsMechInPeer, 1u);
  EXPECT_EQ(bytesOf(ctx[0].InputToken), (Bytes{1, 2, 3}));
  EXPECT_EQ(ctx[0].MechState, NEG_MECH_STATE_AVAILABLE);
  EXPECT_EQ(ctx[0].pMechOid, &g_mechA);
  // The peer did not name D, and that alone does not reject it: only the IsMechInPeer flag shows
  // the difference.
  EXPECT_EQ(ctx[1].IsMechInPeer, 0u);
  // B is unknown here: listed, rejected as not available at the server and
  // marked for the next token, with the OID copy it owns.
  NegMechEntry_desc& b = ctx[2];
  // The pointer leads into the entry itself. If the list is reallocated it has to be set again for
  // the entry's new address, or it would point into the freed array.
  EXPECT_EQ(b.pMechOid, &b.MechOidFromPeer);
  ASSERT_EQ(b.MechOidFromPeer.length, 2u);
  EXPECT_EQ(std::memcmp(b.MechOidFromPeer.elements, g_oidB, 2), 0);
  EXPECT_EQ(b.MechState, NEG_MECH_STATE_REJECTED);
  EXPECT_EQ(b.MechReason, NEG_MECH_REASON_NOT_AVAILABLE_AT_SERVER);
  // The status words and text the peer sent for B are not taken into the entry, since the local
  // rejection has a different cause. They survive only in the log record checked further down.
  EXPECT_EQ(b.GssMajorStatus, 0u);
  EXPECT_EQ(b.GssMinorStatus, 0u);
  EXPECT_EQ(b.GssMinorStatusText.value, nullptr);
  EXPECT_EQ(b.IsMechStateChanged, 1u);
  EXPECT_EQ(b.IsMechInPeer, 1u);
  EXPECT_EQ(b.IsMechLocal, 0u);
  // There is no local mechanism behind this entry, so it gets -1 rather than 0, which would be a
  // usable index.
  EXPECT_EQ(b.MechIndex, -1);
  // A known mechanism whose state does not change leaves one record, an unknown one leaves two.
  // B's first record is therefore at index 1, after the single one for A.
  EXPECT_EQ(ctx.logTexts(), (std::vector<std::string>{
                                "QXNEGO_INT_ProcessNegMech: Peer reporting Mech state",
                                "QXNEGO_INT_ProcessNegMech: Peer reports a mechanism not known locally",
                                "QXNEGO_INT_ProcessNegMech: Reject peer mechanism because not available on local system",
                            }));
  // The first record about B still carries what the peer said of it.
  const NegLogRecord_t& r = ctx.c.NegLog.pRecords[1];
  EXPECT_EQ(r.MechState, NEG_MECH_STATE_REJECTED);
  EXPECT_EQ(r.MechReason, NEG_MECH_REASON_GSSAPI_ERROR);
  EXPECT_EQ(r.GssMajorStatus, 0xd0000u);
  EXPECT_EQ(r.GssMinorStatus, 0xe3000406u);
  EXPECT_EQ(textOf(r.GssMinorStatusText), "x");

  // The reply reports A (available) and B (changed), not D's reason: D is
  // unchanged only once written, so it goes with its reason this time.
  ctx[0].IsMechStateChanged = 0;
  // Rejected and unchanged, D drops out of the reply altogether. What remains is A without a
  // reason, 7 octets, and B with one, 10 octets: the list is 9 + 12 = 21 = 0x15 and the token 23 +
  // 3 = 26 = 0x1A.
  ctx[1].MechState = NEG_MECH_STATE_REJECTED;
  ctx[1].IsMechStateChanged = 0;
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_RESP, ctx);
  ASSERT_EQ(o.major, GSS_S_COMPLETE) << std::hex << o.minor;
  const Bytes expected = {0xE1, 0x1A, 0xE0, 0x15, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01,
                          0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x04, 0xC1, 0x01, 0x03, 0xC2, 0x01, 0x04,
                          0xC1, 0x01, 0x02};
  EXPECT_EQ(bytesOf(o.token), expected);
}

TEST(QxnegoTokenDecode, InitiatorTakesThePeersRejectionWithoutReportingIt) {
  Ctx ctx(true, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, false, 2),
                 entry(&g_mechB, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, false, 3)});
  // An earlier token is put in place so that the test can tell whether a NegMech without a token
  // item clears it.
  ctx[0].InputToken = heapCopy({9});
  // A: rejected by policy at the peer; B: still available, its reason left
  // out, a new token; an unknown C with a token of its own.
  const Bytes token = {0xE1, 0x2A,                                       // 42
                       0xE0, 0x25,                                       // 37
                       0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x03, 0xC2, 0x01, 0x05,
                       0xE0, 0x0B, 0xC0, 0x02, 0x2A, 0x04, 0xC1, 0x01, 0x01, 0xC6, 0x02, 0x07, 0x08,
                       0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x05, 0xC1, 0x01, 0x01, 0xC6, 0x01, 0x06,
                       0xC1, 0x01, 0x02};
  OM_uint32 minor = 0;
  ASSERT_EQ(process(&minor, NEG_MECH_TOKENTYPE_RESP, token, ctx), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(ctx[0].MechState, NEG_MECH_STATE_REJECTED);
  EXPECT_EQ(ctx[0].MechReason, NEG_MECH_REASON_DUE_TO_POLICY);
  // The flag stays clear because the news came from the peer; setting it would send the peer its
  // own rejection back in the next token.
  EXPECT_EQ(ctx[0].IsMechStateChanged, 0u);
  EXPECT_EQ(bytesOf(ctx[0].InputToken), (Bytes{9}));  // no new token: the old one stays
  EXPECT_EQ(ctx[1].MechState, NEG_MECH_STATE_AVAILABLE);
  EXPECT_EQ(ctx[1].MechReason, NEG_MECH_REASON_AVAILABLE);
  // B's NegMech had a token item, so its input token is now the new one.
  EXPECT_EQ(bytesOf(ctx[1].InputToken), (Bytes{7, 8}));
  ASSERT_EQ(ctx.c.NegMechList.Count, 3u);
  // The reason names the side that lacks the mechanism. The same situation gives Not Available at
  // Server when an acceptor reads the token.
  EXPECT_EQ(ctx[2].MechReason, NEG_MECH_REASON_NOT_AVAILABLE_AT_CLIENT);
  // The token 06 that came with C is dropped, as no local mechanism could consume it.
  EXPECT_EQ(ctx[2].InputToken.value, nullptr);
  EXPECT_EQ(ctx.c.IsPolicyApplied, 0u);
  EXPECT_EQ(ctx.logTexts()[1], "QXNEGO_INT_ProcessNegMech: Local Mech state changing due to Peer Mech state");
}

// The list is in the reverse order of the OIDs and the mechanism indexes are 3 and 7, so list
// position 1 and mechanism index 7 cannot be mistaken for one another in the checks.
TEST(QxnegoTokenDecode, CompletedSelectsTheNamedCandidate) {
  Ctx ctx(true, {entry(&g_mechB, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, false, 3),
                 entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, false, 7)});
  const Bytes token = {0xE1, 0x18, 0xE0, 0x0C, 0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x02,
                       0xC2, 0x01, 0x06, 0xC1, 0x01, 0x01, 0xC2, 0x02, 0x2A, 0x03, 0xC3, 0x01, 0x01};
  OM_uint32 minor = 0;
  ASSERT_EQ(process(&minor, NEG_MECH_TOKENTYPE_RESP, token, ctx), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(ctx.c.NegStateFromPeer, NEG_STATE_COMPLETED);
  // Item 2 of the token, the OID 2A 03, is looked up in the local list. Its position goes to
  // SelectedMechListIndex, and that entry's MechIndex goes to SelectedMechInfoIndex.
  EXPECT_EQ(ctx.c.SelectedMechListIndex, 1);
  EXPECT_EQ(ctx.c.SelectedMechInfoIndex, 7);
  EXPECT_EQ(ctx.c.IsPolicyApplied, 1u);
  // The peer's Selected state is taken locally, from an Available entry.
  EXPECT_EQ(ctx[1].MechState, NEG_MECH_STATE_SELECTED);
  EXPECT_EQ(ctx[1].MechReason, NEG_MECH_REASON_DUE_TO_RANK);
  auto texts = ctx.logTexts();
  // The first two records belong to A, the peer's report and the local change it caused. The
  // negotiation state and the policy flag follow in the order of their items in the token.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "QXNEGO_INT_DecodeNegTokenResp: Peer has changed Negotiation State");
  EXPECT_EQ(texts[3], "QXNEGO_INT_DecodeNegTokenResp: Mechanism Policy has been applied at the Server");
  // No token follows the peer's Completed.
  Out o;
  construct(o, NEG_MECH_TOKENTYPE_RESP, ctx);
  EXPECT_EQ(o.major, GSS_S_COMPLETE);
  EXPECT_EQ(o.token.length, 0u);
}

// With a leading 00 the value is positive and takes five octets, yet it has to give the same
// 32-bit word as the four-octet form E3 00 04 06 in kClientInit. The token also has an empty text
// item, C5 00: the item must be present for reason 2, but its contents may be empty.
TEST(QxnegoTokenDecode, ReadsStatusWordsWrittenUnsigned) {
  // Reason 2 with the minor status as five octets 00 e3 00 04 06.
  Ctx ctx(true, {entry(&g_mechA, NEG_MECH_STATE_SELECTED, NEG_MECH_REASON_DUE_TO_RANK, false)});
  const Bytes token = {0xE1, 0x1D, 0xE0, 0x18, 0xE0, 0x16, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x03,
                       0xC2, 0x01, 0x02, 0xC3, 0x01, 0x01, 0xC4, 0x05, 0x00, 0xE3, 0x00, 0x04, 0x06,
                       0xC5, 0x00, 0xC1, 0x01, 0x03};
  OM_uint32 minor = 0;
  ASSERT_EQ(process(&minor, NEG_MECH_TOKENTYPE_RESP, token, ctx), GSS_S_COMPLETE) << std::hex << minor;
  // A peer's Reject is valid in a NegTokenResp: the call completes and the caller learns of it
  // from NegStateFromPeer. In a NegTokenInit the same state is an error.
  EXPECT_EQ(ctx.c.NegStateFromPeer, NEG_STATE_REJECT);
  const NegLogRecord_t& r = ctx.c.NegLog.pRecords[0];
  EXPECT_EQ(r.GssMajorStatus, 1u);
  EXPECT_EQ(r.GssMinorStatus, 0xe3000406u);
  // Selected locally, so the peer's Rejected is logged but not taken.
  EXPECT_EQ(ctx[0].MechState, NEG_MECH_STATE_SELECTED);
}

// State 1 in a NegTokenResp requires the selected OID as item 2. In a NegTokenInit item 2 is the
// authcid, so no selection is asked for, and with IsSso present the authcid can be missing too.
// The token goes from item 1 to 3 and 4: 11 + 3 + 3 + 3 = 20 octets.
TEST(QxnegoTokenDecode, NegTokenInitInStateCompletedIsReadLikeIncomplete) {
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
  const Bytes token = {0xE0, 0x14, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01,
                       0xC1, 0x01, 0x01, 0xC3, 0x01, 0x01, 0xC4, 0x01, 0x75};
  OM_uint32 minor = 0;
  ASSERT_EQ(process(&minor, NEG_MECH_TOKENTYPE_INIT, token, ctx), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(ctx.c.NegStateFromPeer, NEG_STATE_COMPLETED);
  EXPECT_EQ(ctx.c.IsSso, 1u);
  EXPECT_EQ(textOf(ctx.c.UserNameBuf), "u");
  EXPECT_EQ(ctx.logTexts().back(), "QXNEGO_INT_DecodeNegTokenInit: Peer has changed Negotiation State");
}

// Malformed and refused tokens. Every token is read by an acceptor (for
// NegTokenInit) or an initiator (for NegTokenResp) that knows 1.2.3.
struct Malformed {
  const char* name;
  // The type passed to the decoder, which need not agree with the token's outer identifier;
  // several cases depend on the two being different. MalformedTokens also derives the role of the
  // context from it.
  NegMechTokenType_et type;
  Bytes token;
  // GSS_S_FAILURE in every row but "no octets", where the empty buffer counts as a missing
  // argument and gives a calling error.
  OM_uint32 major;
  // Five of the minor values separate the encoding errors: 0xe10000cd for lengths and contents
  // that do not fit, f8 for a wrong class, f9 for primitive where constructed is needed, fa for
  // the reverse, and fb for a wrong tag or a missing item. The 0xe30004xx values are for tokens
  // that parse but break a rule of the negotiation, such as a state out of range.
  OM_uint32 minor;
};

// Some rows fix the order of the checks. A1 00 00 gives the class error and E0 00 00 the tag
// error, although both have an octet too many, so the identifier is judged before the length. The
// length of 9 octets has the value 2, which would fit, and is refused for its size alone. For the
// length near 2^64 the contents start at offset 10: adding 2^64 - 1 to that wraps to 9, inside the
// 12-octet token, so the bound cannot be checked by a plain 64-bit sum.
const Malformed kMalformed[] = {
    {"token type 0", static_cast<NegMechTokenType_et>(0), {0xE1, 0x00}, GSS_S_FAILURE, 0xe300040bu},
    {"token type 3", static_cast<NegMechTokenType_et>(3), {0xE1, 0x00}, GSS_S_FAILURE, 0xe300040bu},
    {"no octets", NEG_MECH_TOKENTYPE_RESP, {}, 0x10d0000u, 0xe30003f6u},
    {"one octet", NEG_MECH_TOKENTYPE_RESP, {0xE1}, GSS_S_FAILURE, 0xe10000cdu},
    {"octet after the token", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x00, 0x00}, GSS_S_FAILURE, 0xe10000cdu},
    {"second element after the token", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x00, 0xE1, 0x00}, GSS_S_FAILURE,
     0xe10000cdu},
    {"outer length past the end", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x05, 0xE0, 0x00}, GSS_S_FAILURE, 0xe10000cdu},
    {"outer long length past the end", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x82, 0x01, 0x00, 0xE0, 0x00}, GSS_S_FAILURE,
     0xe10000cdu},
    {"length of 9 octets", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xE0, 0x00}, GSS_S_FAILURE, 0xe10000cdu},
    {"length near 2^64", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE0, 0x00}, GSS_S_FAILURE, 0xe10000cdu},
    {"length octets cut off", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x84, 0x00}, GSS_S_FAILURE, 0xe10000cdu},
    {"child longer than its parent", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x04, 0xE0, 0x05, 0xE0, 0x00},
     GSS_S_FAILURE, 0xe10000cdu},
    {"inner length near 2^64", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0A, 0xE0, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, GSS_S_FAILURE, 0xe10000cdu},
    {"item cut off inside its NegMech", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x08, 0xE0, 0x06, 0xE0, 0x04, 0xC0, 0x05, 0x2A, 0x03}, GSS_S_FAILURE, 0xe10000cdu},
    {"outer element primitive", NEG_MECH_TOKENTYPE_RESP, {0xC1, 0x01, 0x00}, GSS_S_FAILURE, 0xe10000f9u},
    {"outer element universal SEQUENCE", NEG_MECH_TOKENTYPE_RESP, {0x30, 0x03, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000f8u},
    {"outer element context-specific", NEG_MECH_TOKENTYPE_RESP, {0xA1, 0x03, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000f8u},
    {"outer element context-specific, an octet after it", NEG_MECH_TOKENTYPE_RESP, {0xA1, 0x00, 0x00},
     GSS_S_FAILURE, 0xe10000f8u},
    {"wrong outer tag, an octet after it", NEG_MECH_TOKENTYPE_RESP, {0xE0, 0x00, 0x00}, GSS_S_FAILURE, 0xe10000fbu},
    {"outer element application", NEG_MECH_TOKENTYPE_RESP, {0x61, 0x03, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000f8u},
    {"NegTokenResp read as NegTokenInit", NEG_MECH_TOKENTYPE_INIT, {0xE1, 0x03, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000fbu},
    {"NegTokenInit read as NegTokenResp", NEG_MECH_TOKENTYPE_RESP, {0xE0, 0x03, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000fbu},
    {"empty NegTokenInit", NEG_MECH_TOKENTYPE_INIT, {0xE0, 0x00}, GSS_S_FAILURE, 0xe300041du},
    {"empty NegTokenResp", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x00}, GSS_S_FAILURE, 0xe300041eu},
    {"no NegMechList", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x03, 0xC1, 0x01, 0x02}, GSS_S_FAILURE, 0xe10000fbu},
    {"NegMechList primitive", NEG_MECH_TOKENTYPE_INIT, {0xE0, 0x05, 0xC0, 0x00, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000f9u},
    {"empty NegMechList", NEG_MECH_TOKENTYPE_INIT, {0xE0, 0x05, 0xE0, 0x00, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe3000408u},
    {"NegMech without children", NEG_MECH_TOKENTYPE_RESP, {0xE1, 0x07, 0xE0, 0x02, 0xE0, 0x00, 0xC1, 0x01, 0x02},
     GSS_S_FAILURE, 0xe10000fbu},
    {"NegMechList child not a NegMech", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x07, 0xE0, 0x02, 0xE1, 0x00, 0xC1, 0x01, 0x02}, GSS_S_FAILURE, 0xe10000fbu},
    {"NegMech without state", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0B, 0xE0, 0x06, 0xE0, 0x04, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x02}, GSS_S_FAILURE, 0xe10000fbu},
    {"NegMech OID constructed", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0C, 0xE0, 0x07, 0xE0, 0x05, 0xE0, 0x00, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000fau},
    {"NegMech with an empty OID", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0C, 0xE0, 0x07, 0xE0, 0x05, 0xC0, 0x00, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe300041bu},
    {"reason 2 without tags 3 to 5", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x11, 0xE0, 0x0C, 0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x03, 0xC2, 0x01, 0x02, 0xC1, 0x01,
      0x02},
     GSS_S_FAILURE, 0xe10000fbu},
    {"reason 2 without its text", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x17, 0xE0, 0x12, 0xE0, 0x10, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x03, 0xC2, 0x01, 0x02, 0xC3, 0x01,
      0x01, 0xC4, 0x01, 0x01, 0xC1, 0x01, 0x02},
     GSS_S_FAILURE, 0xe10000fbu},
    {"state of the peer's view out of range", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x11, 0xE0, 0x0C, 0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x01, 0xC1, 0x01,
      0x02},
     GSS_S_FAILURE, 0xe300040du},
    {"reason of the peer's view out of range", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x11, 0xE0, 0x0C, 0xE0, 0x0A, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x03, 0xC2, 0x01, 0x0A, 0xC1, 0x01,
      0x02},
     GSS_S_FAILURE, 0xe300040eu},
    {"INT32 with no contents", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0C, 0xE0, 0x08, 0xE0, 0x06, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x00, 0xC1, 0x01, 0x02}, GSS_S_FAILURE,
     0xe10000cdu},
    {"INT32 of 9 significant octets", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x15, 0xE0, 0x11, 0xE0, 0x0F, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01,
      0xC1, 0x01, 0x02},
     GSS_S_FAILURE, 0xe10000cdu},
    {"NegTokenResp without NegState", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0B, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01}, GSS_S_FAILURE, 0xe10000fbu},
    {"NegTokenResp state 0", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x00},
     GSS_S_FAILURE, 0xe300040fu},
    {"NegTokenResp state 5", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x05},
     GSS_S_FAILURE, 0xe300040fu},
    {"NegTokenResp state -1", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0xFF},
     GSS_S_FAILURE, 0xe300040fu},
    {"NegTokenResp Request MIC", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x04},
     GSS_S_FAILURE, 0xe3000410u},
    {"NegTokenInit Reject", NEG_MECH_TOKENTYPE_INIT,
     {0xE0, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x03},
     GSS_S_FAILURE, 0xe300040fu},
    {"NegTokenInit Request MIC", NEG_MECH_TOKENTYPE_INIT,
     {0xE0, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x04},
     GSS_S_FAILURE, 0xe3000410u},
    {"NegTokenInit authcid constructed", NEG_MECH_TOKENTYPE_INIT,
     {0xE0, 0x10, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x02, 0xE2, 0x00},
     GSS_S_FAILURE, 0xe10000fau},
    {"Completed without the selection", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x01},
     GSS_S_FAILURE, 0xe10000fbu},
    {"Completed with an empty selection", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x10, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x00},
     GSS_S_FAILURE, 0xe3000412u},
    {"Completed selecting an unknown mechanism", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x12, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x02,
      0x2A, 0x09},
     GSS_S_FAILURE, 0xe3000413u},
    {"policy flag constructed", NEG_MECH_TOKENTYPE_RESP,
     {0xE1, 0x10, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x03, 0xC1, 0x01, 0x01, 0xC1, 0x01, 0x02, 0xE3, 0x00},
     GSS_S_FAILURE, 0xe10000fau},
};

TEST(QxnegoTokenDecode, MalformedTokens) {
  for (const Malformed& k : kMalformed) {
    SCOPED_TRACE(k.name);
    // A NegTokenInit goes to an acceptor and everything else, the two invalid types included, to
    // an initiator. The context is new for each row because a failed token can leave changes in
    // it.
    Ctx ctx(k.type != NEG_MECH_TOKENTYPE_INIT,
            {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
    OM_uint32 minor = 0;
    EXPECT_EQ(process(&minor, k.type, k.token, ctx), k.major);
    EXPECT_EQ(minor, k.minor) << std::hex << minor;
  }
}

// Decoding works directly on the context and does not roll back. After a failure the context can
// already hold new entries and a new peer state, so it must not be taken for untouched.
TEST(QxnegoTokenDecode, WhatWasAppliedBeforeAFailureStays) {
  // A token whose first NegMech (unknown 1.2.5) is fine and whose state is 3
  // in a NegTokenInit: the unknown candidate is listed all the same.
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
  const Bytes token = {0xE0, 0x0E, 0xE0, 0x09, 0xE0, 0x07, 0xC0, 0x02, 0x2A, 0x05, 0xC1, 0x01, 0x01,
                       0xC1, 0x01, 0x03};
  OM_uint32 minor = 0;
  EXPECT_EQ(process(&minor, NEG_MECH_TOKENTYPE_INIT, token, ctx), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe300040fu);
  EXPECT_EQ(ctx.c.NegMechList.Count, 2u);
  // The state is stored before it is judged: Reject is refused in a NegTokenInit, yet the context
  // remembers it.
  EXPECT_EQ(ctx.c.NegStateFromPeer, NEG_STATE_REJECT);
}

TEST(QxnegoTokenDecode, ManyUnknownMechanismsKeepTheirOwnOids) {
  // Each unknown OID grows the list; the copies move with their entries.
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
  Bytes mechs;
  // The last OID octet is the loop index, so every mechanism is distinct and unknown here, and
  // each entry can later be traced back to its place in the token.
  for (unsigned char i = 0; i < 40; ++i) mechs.insert(mechs.end(), {0xE0, 0x07, 0xC0, 0x02, 0x2B, i, 0xC1, 0x01, 0x01});
  // 40 NegMechs of 9 octets: a list of 360 (0x168) octets, a token of
  // 4 + 360 + 3 = 367 (0x16F).
  Bytes token = {0xE0, 0x82, 0x01, 0x6F, 0xE0, 0x82, 0x01, 0x68};
  token.insert(token.end(), mechs.begin(), mechs.end());
  token.insert(token.end(), {0xC1, 0x01, 0x02});
  // Outer header of 4 octets plus 367 of contents. Stopping here keeps a slip in the hand-written
  // lengths from looking like a decoder error.
  ASSERT_EQ(token.size(), 371u);
  // The token has neither an authcid nor an IsSso item, so the flag is set in the context
  // beforehand.
  ctx.c.IsSso = 1;
  OM_uint32 minor = 0;
  ASSERT_EQ(process(&minor, NEG_MECH_TOKENTYPE_INIT, token, ctx), GSS_S_COMPLETE) << std::hex << minor;
  ASSERT_EQ(ctx.c.NegMechList.Count, 41u);
  EXPECT_EQ(ctx[0].pMechOid, &g_mechA);
  // Index 0 is the local A, so the mechanism with last octet i - 1 sits at index i. The check on
  // pMechOid would catch a pointer left behind in an earlier, smaller array, and the check on the
  // octet would catch entries sharing one copy.
  for (std::uint32_t i = 1; i < 41; ++i) {
    ASSERT_EQ(ctx[i].pMechOid, &ctx[i].MechOidFromPeer);
    EXPECT_EQ(static_cast<unsigned char*>(ctx[i].MechOidFromPeer.elements)[1], i - 1);
  }
  // Each unknown mechanism leaves two records, 40 * 2 = 80. The peer's state equals the Incomplete
  // the context started with, so no record of a state change is added.
  EXPECT_EQ(ctx.c.NegLog.Count, 80u);
  // The capacity ends up equal to the count, so a change to how the log grows would fail here even
  // with every record in place.
  EXPECT_EQ(ctx.c.NegLog.MaxCount, 80u);
}

TEST(QxnegoTokenDecode, LargestTokenOfUnknownMechanisms) {
  // 7,000 NegMechs of 9 octets (63,000 = 0xF618) in a token of 63,011
  // octets, close to the largest a logon parcel carries: every one listed
  // and rejected, each still designating its own OID copy.
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
  // The outer length 0xF61F is 4 + 63,000 + 3 = 63,007, without the IsSso item; the low octet is
  // patched once that item has been added.
  Bytes token = {0xE0, 0x82, 0xF6, 0x1F, 0xE0, 0x82, 0xF6, 0x18};
  // The index is spread over both OID octets, since 7,000 values do not fit in one. The largest,
  // 6999 = 0x1B57, gives 9B 57. The high part never exceeds 0x1B, so setting the top bit cannot
  // make two OIDs equal.
  for (unsigned i = 0; i < 7000; ++i)
    token.insert(token.end(), {0xE0, 0x07, 0xC0, 0x02, static_cast<unsigned char>(0x80 | (i >> 8)),
                               static_cast<unsigned char>(i), 0xC1, 0x01, 0x01});
  token.insert(token.end(), {0xC1, 0x01, 0x02, 0xC3, 0x01, 0x01});
  // 63,010 is 0xF622, so only the last length octet changes. With the outer header of 4 the whole
  // vector is 63,014 octets.
  token[3] = 0x22;  // 63,010 with the IsSso item
  OM_uint32 minor = 0;
  ASSERT_EQ(process(&minor, NEG_MECH_TOKENTYPE_INIT, token, ctx), GSS_S_COMPLETE) << std::hex << minor;
  ASSERT_EQ(ctx.c.NegMechList.Count, 7001u);
  for (std::uint32_t i = 1; i < 7001; ++i) {
    // ASSERT stops at the first bad entry; EXPECT could print thousands of failures for a single
    // mistake.
    ASSERT_EQ(ctx[i].pMechOid, &ctx[i].MechOidFromPeer);
    ASSERT_EQ(ctx[i].MechReason, NEG_MECH_REASON_NOT_AVAILABLE_AT_SERVER);
  }
  EXPECT_EQ(ctx.c.NegLog.Count, 14000u);
  qxgss_buffer_desc text{0, nullptr};
  // Asks for the log as text while it holds 14,000 records, which exercises the formatting at that
  // size. The null first argument shows that the minor status is optional here. The returned text
  // belongs to the test and is released next.
  ASSERT_EQ(QXNEGO_INT_GetNegLog(nullptr, &ctx.c, 0, &text), GSS_S_COMPLETE);
  gssp_release_buffer(nullptr, &text);
}

TEST(QxnegoTokenDecode, ArgumentChecks) {
  Ctx ctx(false, {entry(&g_mechA, NEG_MECH_STATE_AVAILABLE, NEG_MECH_REASON_AVAILABLE, true)});
  OM_uint32 minor = 0;
  EXPECT_EQ(QXNEGO_INT_ProcessInputToken(&minor, NEG_MECH_TOKENTYPE_RESP, nullptr, &ctx.c), 0x10d0000u);
  EXPECT_EQ(minor, 0xe30003f6u);
  // A length without a value counts as a missing token, just like a null descriptor, so the
  // pointer is never read.
  qxgss_buffer_desc empty{3, nullptr};
  EXPECT_EQ(QXNEGO_INT_ProcessInputToken(&minor, NEG_MECH_TOKENTYPE_RESP, &empty, &ctx.c), 0x10d0000u);
  unsigned char ab[] = {0xE1, 0x00};
  qxgss_buffer_desc in{2, ab};
  // With a context these two octets would fail as an empty NegTokenResp, 0xe300041e. Getting the
  // calling error shows that the arguments are checked before the token is read.
  EXPECT_EQ(QXNEGO_INT_ProcessInputToken(&minor, NEG_MECH_TOKENTYPE_RESP, &in, nullptr), 0x20d0000u);
  EXPECT_EQ(minor, 0xe30003f6u);
  // A view with no local list to apply it to.
  ctx.c.NegMechList.Count = 0;
  // ProcessNegMech is called directly with a hand-made view, since a token is not needed to reach
  // this check. The view borrows g_mechA and owns nothing, so there is nothing to release.
  NegMechEntry_desc view{};
  view.pMechOid = &g_mechA;
  EXPECT_EQ(QXNEGO_INT_ProcessNegMech(&minor, &view, &ctx.c), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe3000408u);
  // Restoring Count leaves the null view as the only thing wrong with the last call, and lets the
  // destructor see the entry again.
  ctx.c.NegMechList.Count = 1;
  EXPECT_EQ(QXNEGO_INT_ProcessNegMech(&minor, nullptr, &ctx.c), 0x10d0000u);
}

}  // namespace
