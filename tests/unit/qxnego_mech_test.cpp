// The negotiating mechanism QXNEGO: its function table, the order of its
// candidates, the selection rules over a table of offers, the rejection of
// one failed candidate while the others go on, a negotiation with nothing
// left, its initiator against its own acceptor in one process (the QX2
// acceptor is the one real acceptor there), credentials, user-property
// records and status texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp2qxnego/qxnego.h"
#include "gssp2qxnego/qxnego_internal.h"
#include "gssp2qxnego/qxnego_log.h"
#include "qvel/qvel_userprops.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_configure.h"
#include "qxgss/qxgssconstants.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns a library buffer and releases it at the end of its scope, also when an ASSERT leaves the
// test early. The accessors copy by length, so contents with zero bytes survive and no terminator
// is needed.
struct Buffer {
  qxgss_buffer_desc b{0, nullptr};
  ~Buffer() { gssp_release_buffer(nullptr, &b); }
  std::string text() const { return b.value ? std::string(static_cast<const char*>(b.value), b.length) : ""; }
  Bytes bytes() const {
    const auto* p = static_cast<const unsigned char*>(b.value);
    return p ? Bytes(p, p + b.length) : Bytes{};
  }
};

// An OID the library cannot name gives "?", so comparing names fails cleanly instead of reading a
// null pointer.
std::string mechName(const qxgss_OID_desc* pOid) {
  char* psz = nullptr;
  OM_uint32 minor = 0;
  if (gssp_oid_to_mechstr(&minor, pOid, &psz) != GSS_S_COMPLETE || psz == nullptr) return "?";
  return psz;
}

qxgss_OID oidOf(const char* pszName) {
  qxgss_OID p = nullptr;
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_mechstr_to_oid(&minor, pszName, &p), GSS_S_COMPLETE) << pszName;
  return p;
}

// The status is not looked at. Callers read a negative index as a mechanism that is not in use, as
// the ordering test does for Kerberos.
int indexOf(const char* pszName) {
  int i = -1;
  OM_uint32 minor = 0;
  gssp_oid_to_mechindex(&minor, oidOf(pszName), &i);
  return i;
}

class QxnegoTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The mechanism table and the candidate list it fills are shared
  // by the tests, so a test that alters them has to restore them before it ends.
  static void SetUpTestSuite() {
    OM_uint32 minor = 0;
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
    ASSERT_GE(QxnegoMechIndex, 0);
  }
};

// --- function table ---------------------------------------------------

TEST_F(QxnegoTest, TableHasExactlyTheNineteenSlots) {
  qxgss_ftn_table_struct* t = QXNEGO_init();
  ASSERT_EQ(t->gssp_version, 1u);
  // Reads the function pointers as an array. This relies on acquire_cred being the first slot and
  // on the slots following one another without gaps.
  const void* const* slots = reinterpret_cast<const void* const*>(&t->ftn_gssp_acquire_cred);
  std::vector<int> filled;
  for (int i = 0; i < QXGSS_FTN_SLOT_COUNT; ++i) {
    // Slot numbers count from 1, so index 0, acquire_cred, is reported as 1.
    if (slots[i] != nullptr) filled.push_back(i + 1);
  }
  EXPECT_EQ(filled, (std::vector<int>{1, 2, 3, 11, 12, 13, 16, 19, 20, 21, 22, 23, 28, 34, 35, 41, 43, 59, 60}));
  EXPECT_EQ(t->ftn_gssp_export_sec_context, nullptr);
  EXPECT_EQ(t->ftn_gssp_context_time, nullptr);
}

// --- candidate order --------------------------------------------------

struct SortCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::int32_t>> offers;  // AuthenticationSupported, rank; id = position
  std::vector<int> expected;                                    // ids in final order
};

TEST_F(QxnegoTest, CandidateOrderFollowsTheExchangePasses) {
  // Authenticating candidates come first, then lower ranks, and ties are not kept in their old
  // order. With ranks 2, 2, 1 the third entry changes places with the first, giving 2, 1, 0, where
  // a stable sort would give 2, 0, 1. The order decides which candidate wins, so replacing the
  // algorithm could change the outcome.
  const SortCase cases[] = {
      // Configuration order Kerberos, JWT, LDAP, QX2 with their built-in ranks.
      {"built-in", {{1, 40}, {1, 30}, {1, 70}, {0, 20}}, {1, 0, 2, 3}},
      {"equal ranks reversed by a third", {{1, 2}, {1, 2}, {1, 1}}, {2, 1, 0}},
      {"non-authenticating last by rank", {{0, 5}, {1, 90}, {0, 1}, {1, 10}}, {3, 1, 2, 0}},
      {"negative rank first", {{1, 0}, {1, -3}}, {1, 0}},
      {"one entry", {{0, 7}}, {0}},
  };
  for (const SortCase& c : cases) {
    std::vector<NegMechEntry_desc> v(c.offers.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i].AuthenticationSupported = c.offers[i].first;
      v[i].MechanismRank = c.offers[i].second;
      // Carries the starting position through the sort, which makes the final order readable even
      // among entries of equal rank.
      v[i].MechIndex = static_cast<std::int32_t>(i);
    }
    QXNEGO_INT_SortNegMechs(v.data(), static_cast<std::uint32_t>(v.size()));
    std::vector<int> got;
    for (const NegMechEntry_desc& e : v) got.push_back(e.MechIndex);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(QxnegoTest, ConfiguredListIsOrderedByAuthenticationAndRank) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < QxnegoMechList.Count; ++i) {
    const NegMechEntry_desc& e = QxnegoMechList.pNegMech[i];
    names.push_back(mechName(e.pMechOid));
    EXPECT_EQ(e.MechState, NEG_MECH_STATE_AVAILABLE);
    EXPECT_EQ(e.MechReason, NEG_MECH_REASON_AVAILABLE);
    EXPECT_EQ(e.IsMechLocal, 1u);
  }
  // Kerberos is a candidate only where the system's GSS-API library loads.
  std::vector<std::string> expected{"JWT", "KRB5", "ldap", "QX2"};
  // Position 1 is KRB5 in the list above, so the two lines must be changed together.
  if (indexOf("KRB5") < 0) expected.erase(expected.begin() + 1);
  EXPECT_EQ(names, expected);
}

// --- selection rules ----------------------------------------------------

struct Offer {
  NegMechState_et state;
  bool established;
};

// One row: the offers and the state before the selection, then the status, the choice and the
// candidate states expected after it.
struct SelectCase {
  const char* name;
  std::vector<Offer> offers;
  std::uint32_t policyApplied;
  NegState_et peerState;
  // Put into the context beforehand, as if the peer's choice were already known. -1 means that no
  // choice has been made.
  std::int32_t peerSelected;
  OM_uint32 major, minor;
  NegState_et negState;
  std::int32_t selected;  // list index, -1 for none
  std::vector<NegMechState_et> finalStates;
};

// A context over the configured candidates' OIDs, with a log.
struct Ctx {
  // The list and the log belong to this context, and the destructor hands both over to
  // QXNEGO_INT_ReleaseNegContext.
  NegContext_desc c{};
  explicit Ctx(const std::vector<Offer>& offers) {
    c.NegState = c.NegStateFromPeer = NEG_STATE_INCOMPLETE;
    // Index 0 is a valid candidate, so "none" has to be -1; a zeroed context would already point
    // at the first entry.
    c.SelectedMechInfoIndex = c.SelectedMechListIndex = -1;
    QXNEGO_INT_InitNegLog(nullptr, &c.NegLog);
    c.NegMechList.Count = static_cast<std::uint32_t>(offers.size());
    c.NegMechList.pNegMech = static_cast<NegMechEntry_desc*>(std::calloc(offers.size(), sizeof(NegMechEntry_desc)));
    for (std::size_t i = 0; i < offers.size(); ++i) {
      NegMechEntry_desc& e = c.NegMechList.pNegMech[i];
      // Takes over a configured entry and then overwrites its state. The modulo repeats entries
      // when a test offers more than are configured.
      e = QxnegoMechList.pNegMech[i % QxnegoMechList.Count];
      e.MechState = offers[i].state;
      // Any state other than available gets the error reason, including a preset "selected", so a
      // later DUE_TO_RANK can only come from the call under test.
      e.MechReason = offers[i].state == NEG_MECH_STATE_AVAILABLE ? NEG_MECH_REASON_AVAILABLE
                                                                 : NEG_MECH_REASON_GSSAPI_ERROR;
      e.IsCtxEstablished = offers[i].established;
      // Cleared so that a flag found set afterwards was set by the selection.
      e.IsMechStateChanged = 0;
    }
  }
  ~Ctx() { QXNEGO_INT_ReleaseNegContext(nullptr, &c); }
};

TEST_F(QxnegoTest, SelectionRulesOverATableOfOffers) {
  constexpr auto A = NEG_MECH_STATE_AVAILABLE, R = NEG_MECH_STATE_REJECTED, S = NEG_MECH_STATE_SELECTED;
  // The first candidate that is not rejected decides. If it is established it wins, and the other
  // available ones are rejected: {R, A established, A} ends as {R, S, R} with index 1. If it is
  // still working nothing is chosen, even when a later one is established, because the
  // better-ranked candidate may yet finish.
  const SelectCase cases[] = {
      {"first available and established", {{A, true}, {A, true}}, 1, NEG_STATE_INCOMPLETE, -1, 0, QXNEGO_S_SUCCESS,
       NEG_STATE_COMPLETED, 0, {S, R}},
      {"first still working, a later one established", {{A, false}, {A, true}}, 1, NEG_STATE_INCOMPLETE, -1, 0,
       QXNEGO_S_SUCCESS, NEG_STATE_INCOMPLETE, -1, {A, A}},
      {"a rejected one skipped", {{R, false}, {A, true}, {A, false}}, 1, NEG_STATE_INCOMPLETE, -1, 0,
       QXNEGO_S_SUCCESS, NEG_STATE_COMPLETED, 1, {R, S, R}},
      {"policy not applied yet", {{A, true}}, 0, NEG_STATE_INCOMPLETE, -1, 0, QXNEGO_S_SUCCESS,
       NEG_STATE_INCOMPLETE, -1, {A}},
      {"none left", {{R, false}, {R, true}}, 1, NEG_STATE_INCOMPLETE, -1, GSS_S_FAILURE, QXNEGO_E_NO_MECHS,
       NEG_STATE_REJECT, -1, {R, R}},
      {"a state other than available or rejected", {{S, true}, {A, true}}, 1, NEG_STATE_INCOMPLETE, -1,
       GSS_S_FAILURE, QXNEGO_E_BAD_NEG_STATE, NEG_STATE_INCOMPLETE, -1, {S, A}},
      {"peer completed on one established here", {{R, false}, {S, true}}, 1, NEG_STATE_COMPLETED, 1, 0,
       QXNEGO_S_SUCCESS, NEG_STATE_COMPLETED, 1, {R, S}},
      {"peer completed on one still working here", {{R, false}, {S, false}}, 1, NEG_STATE_COMPLETED, 1,
       GSS_S_FAILURE, QXNEGO_E_INTERNAL, NEG_STATE_INCOMPLETE, 1, {R, S}},
  };
  for (const SelectCase& k : cases) {
    // A fresh context for each row, since the selection changes the states in place.
    Ctx ctx(k.offers);
    ctx.c.IsPolicyApplied = k.policyApplied;
    ctx.c.NegStateFromPeer = k.peerState;
    ctx.c.SelectedMechListIndex = k.peerSelected;
    OM_uint32 minor = 0;
    EXPECT_EQ(QXNEGO_INT_SelectMechanism(&minor, &ctx.c), k.major) << k.name;
    EXPECT_EQ(minor, k.minor) << k.name;
    EXPECT_EQ(ctx.c.NegState, k.negState) << k.name;
    EXPECT_EQ(ctx.c.SelectedMechListIndex, k.selected) << k.name;
    for (std::size_t i = 0; i < k.finalStates.size(); ++i) {
      const NegMechEntry_desc& e = ctx.c.NegMechList.pNegMech[i];
      EXPECT_EQ(e.MechState, k.finalStates[i]) << k.name << " entry " << i;
      // Only what the selection itself changed is reported again, by rank.
      if (k.offers[i].state == A && e.MechState != A) {
        // The reason tells a candidate that lost by rank from one that failed: entries rejected
        // earlier keep their own reason.
        EXPECT_EQ(e.MechReason, NEG_MECH_REASON_DUE_TO_RANK) << k.name;
        EXPECT_EQ(e.IsMechStateChanged, 1u) << k.name;
      }
    }
    // The two indexes count different things: one is the position in this context's list, the
    // other the entry's MechIndex in the mechanism table. Rows where the peer had already
    // completed are left out, because they preset the list position alone.
    if (k.selected >= 0 && k.peerState != NEG_STATE_COMPLETED) {
      EXPECT_EQ(ctx.c.SelectedMechInfoIndex, ctx.c.NegMechList.pNegMech[k.selected].MechIndex) << k.name;
    }
  }
}

TEST_F(QxnegoTest, AuthorisationRuleRejectsOnlyAuthenticatorsThatCannotAuthorise) {
  constexpr auto A = NEG_MECH_STATE_AVAILABLE;
  Ctx ctx({{A, false}, {A, false}, {A, false}});
  NegMechEntry_desc* e = ctx.c.NegMechList.pNegMech;
  // With a profile requested, a candidate that proves who the user is must also be able to
  // authorise. One that authenticates nothing is not held to this rule.
  e[0].AuthenticationSupported = 1, e[0].AuthorizationSupported = 0;  // rejected
  e[1].AuthenticationSupported = 1, e[1].AuthorizationSupported = 1;  // stays
  e[2].AuthenticationSupported = 0, e[2].AuthorizationSupported = 0;  // authenticates nothing: stays
  OM_uint32 minor = 0;
  // No user or profile asked for: nothing happens.
  EXPECT_EQ(QXNEGO_INT_Apply_Authorization_Rules(&minor, &ctx.c), GSS_S_COMPLETE);
  EXPECT_EQ(e[0].MechState, A);
  // Duplicated on the heap because the context releases the buffer. The length of 3 leaves out the
  // ending zero.
  ctx.c.ProfileNameBuf = qxgss_buffer_desc{3, strdup("prf")};
  EXPECT_EQ(QXNEGO_INT_Apply_Authorization_Rules(&minor, &ctx.c), GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXNEGO_S_SUCCESS);
  EXPECT_EQ(e[0].MechState, NEG_MECH_STATE_REJECTED);
  EXPECT_EQ(e[0].MechReason, NEG_MECH_REASON_AUTHORIZATION_REQUIRED);
  EXPECT_EQ(e[1].MechState, A);
  EXPECT_EQ(e[2].MechState, A);
}

TEST_F(QxnegoTest, StateChangeRefusesOutOfRangeValues) {
  NegMechEntry_desc e{};
  OM_uint32 minor = 0;
  // State and reason are checked separately: 4 fails as a state, and 10 fails as a reason beside
  // the accepted state 3.
  EXPECT_EQ(QXNEGO_INT_NegMechStateChange(&minor, 4, 1, 0, 0, nullptr, &e), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXNEGO_E_BAD_MECH_STATE);
  EXPECT_EQ(QXNEGO_INT_NegMechStateChange(&minor, 3, 10, 0, 0, nullptr, &e), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXNEGO_E_BAD_MECH_REASON);
  // A refused change must leave the entry unmarked, or it would be taken for a new state.
  EXPECT_EQ(e.IsMechStateChanged, 0u);
  const qxgss_buffer_desc text{4, const_cast<char*>("oops")};
  // The entry needs its own copy of the text: the source is a literal, and the buffer is released
  // at the end of the test.
  EXPECT_EQ(QXNEGO_INT_NegMechStateChange(&minor, 3, 2, 0xd0000, 7, &text, &e), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(e.GssMinorStatusText.value), e.GssMinorStatusText.length), "oops");
  EXPECT_EQ(e.IsMechStateChanged, 1u);
  gssp_release_buffer(nullptr, &e.GssMinorStatusText);
}

// --- the engine in one process --------------------------------------------

// A QXNEGO credential for a logon text.
struct Cred {
  // Stays null if acquiring fails, and the destructor then has nothing to release.
  qxgss_cred_id_t h = nullptr;
  explicit Cred(const std::string& text) {
    qxgss_name_t pName = nullptr;
    OM_uint32 minor = 0;
    // The buffer type has no const form. The cast only lends the string for the import.
    qxgss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
    EXPECT_EQ(gssp_import_name(&minor, &b, GSS_C_NT_QVEL_MECHDATA_UTF8, &pName), GSS_S_COMPLETE);
    // Usage 1 asks for an initiator credential and 0xffffffff for an unlimited lifetime.
    EXPECT_EQ(QXNEGO_acquire_cred(&minor, pName, 0xffffffffu, nullptr, 1, &h, nullptr, nullptr), GSS_S_COMPLETE)
        << std::hex << minor;
    // The name can go at once, since the credential is used long after this without it.
    gssp_release_name(nullptr, &pName);
  }
  ~Cred() {
    if (h != nullptr) QXNEGO_release_cred(nullptr, &h);
  }
};

// Both ends of one negotiation. The handles start null, the first step on each side creates its
// context, and the destructor deletes whichever exist, so a test may stop halfway.
struct Pair {
  qxgss_ctx_id_t client = nullptr, server = nullptr;
  ~Pair() {
    if (client != nullptr) QXNEGO_delete_sec_context(nullptr, &client, nullptr);
    if (server != nullptr) QXNEGO_delete_sec_context(nullptr, &server, nullptr);
  }
  // Looks behind the opaque handle at the negotiation state. Valid only after the first step of
  // that side, because a null handle is not checked for here.
  NegContext_desc& c() { return reinterpret_cast<QxnegoSecCtxDescStruct*>(client)->NegCtx; }
  NegContext_desc& s() { return reinterpret_cast<QxnegoSecCtxDescStruct*>(server)->NegCtx; }
};

// One initiator call. It keeps the context in the pair and copies the output token into plain
// bytes, so the library's buffer is released before returning. An empty input is passed as length
// 0 with a null value, which is what the first step needs.
OM_uint32 clientStep(Pair& p, qxgss_cred_id_t cred, const Bytes& in, Bytes* pOut, OM_uint32* pMinor,
                     qxgss_OID* pActual = nullptr) {
  qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
  Buffer out;
  OM_uint32 flags = 0, time = 0;
  OM_uint32 major = QXNEGO_init_sec_context(pMinor, cred, &p.client, nullptr, nullptr, 0x3e, 0, nullptr, &input,
                                            pActual, &out.b, &flags, &time);
  *pOut = out.bytes();
  return major;
}

// The acceptor's counterpart. It passes no credential, so whatever the acceptor learns about the
// logon has to arrive in the token.
OM_uint32 serverStep(Pair& p, const Bytes& in, Bytes* pOut, OM_uint32* pMinor, qxgss_OID* pMech = nullptr) {
  qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
  Buffer out;
  OM_uint32 flags = 0, time = 0;
  OM_uint32 major = QXNEGO_accept_sec_context(pMinor, &p.server, nullptr, &input, nullptr, nullptr, pMech, &out.b,
                                              &flags, &time, nullptr);
  *pOut = out.bytes();
  return major;
}

// Returns a pointer into the context's own list, or null when the name is not among its
// candidates. It must not be used after the context is deleted.
const NegMechEntry_desc* find(NegContext_desc& c, const char* pszName) {
  for (std::uint32_t i = 0; i < c.NegMechList.Count; ++i) {
    if (mechName(c.NegMechList.pNegMech[i].pMechOid) == pszName) return &c.NegMechList.pNegMech[i];
  }
  return nullptr;
}

// Fetches the user-property records through the public slot and returns the text of the
// negotiation log, or an empty string when there is no log record.
std::string logText(qxgss_ctx_id_t h) {
  Buffer props;
  OM_uint32 minor = 0;
  EXPECT_EQ(QXNEGO_inquire_properties_for_user(&minor, h, &props.b), GSS_S_COMPLETE);
  // Walk the records to the log record (id 20).
  const Bytes b = props.bytes();
  // Each record starts with a two-byte id and a two-byte total length. In the log record the text
  // length follows at offset 4 and the text at offset 6, so six bytes must remain.
  for (std::size_t at = 0; at + 6 <= b.size();) {
    std::uint16_t id = 0, len = 0, textLen = 0;
    std::memcpy(&id, &b[at], 2);
    std::memcpy(&len, &b[at + 2], 2);
    // A length of zero would keep the loop in place for ever, and one reaching past the end would
    // read beyond the records.
    if (len == 0 || at + len > b.size()) break;
    if (id == 20) {
      std::memcpy(&textLen, &b[at + 4], 2);
      return std::string(reinterpret_cast<const char*>(&b[at + 6]), textLen);
    }
    // The length covers header and padding, so adding it lands on the next record.
    at += len;
  }
  return "";
}

TEST_F(QxnegoTest, InitiatorAgainstAcceptorSelectsQx2AndProtectsMessages) {
  Cred cred("negouser@@secret");
  Pair p;
  OM_uint32 minor = 0;
  Bytes toServer, toClient;
  qxgss_OID pActual = nullptr;
  ASSERT_EQ(clientStep(p, cred.h, {}, &toServer, &minor, &pActual), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
  EXPECT_EQ(minor, QXNEGO_S_CONTINUE_NEEDED);
  // Until a candidate is selected the mechanism reported is QXNEGO itself; QX2 appears here only
  // after completion.
  EXPECT_EQ(pActual, pQxnegoMechOid);
  ASSERT_FALSE(toServer.empty());
  EXPECT_EQ(toServer[0], 0xE0);  // NegTokenInit

  // JWT has no token in this logon text: its own failure rejects it alone.
  const NegMechEntry_desc* pJwt = find(p.c(), "JWT");
  ASSERT_NE(pJwt, nullptr);
  EXPECT_EQ(pJwt->MechState, NEG_MECH_STATE_REJECTED);
  EXPECT_EQ(pJwt->MechReason, NEG_MECH_REASON_GSSAPI_ERROR);
  EXPECT_EQ(std::string(static_cast<char*>(pJwt->GssMinorStatusText.value), pJwt->GssMinorStatusText.length),
            "JWT token not found.");
  EXPECT_EQ(find(p.c(), "QX2")->MechState, NEG_MECH_STATE_AVAILABLE);
  EXPECT_EQ(find(p.c(), "ldap")->MechState, NEG_MECH_STATE_AVAILABLE);
  // The part of the logon text before "@@" becomes the authentication id.
  EXPECT_EQ(std::string(static_cast<char*>(p.c().AuthenticationIdBuf.value), p.c().AuthenticationIdBuf.length),
            "negouser");

  // Run the exchange; the acceptor selects QX2, the one candidate that
  // can accept in this process.
  OM_uint32 cMajor = GSS_S_CONTINUE_NEEDED, sMajor = GSS_S_CONTINUE_NEEDED;
  qxgss_OID pMech = nullptr;
  // Six rounds are a ceiling that keeps a stalled negotiation from looping for ever. Each side
  // stops being called once it is complete, since the two need not finish in the same round.
  for (int round = 0; round < 6 && (cMajor != GSS_S_COMPLETE || sMajor != GSS_S_COMPLETE); ++round) {
    if (sMajor != GSS_S_COMPLETE) {
      sMajor = serverStep(p, toServer, &toClient, &minor, &pMech);
      ASSERT_FALSE(GSS_ERROR(sMajor)) << "server round " << round << std::hex << " minor " << minor;
    }
    // The initiator is only called with a token in hand, because a later step without one is an
    // error. With none left to pass on, the loop ends and the ASSERTs below report which side is
    // unfinished.
    if (cMajor != GSS_S_COMPLETE && !toClient.empty()) {
      cMajor = clientStep(p, cred.h, toClient, &toServer, &minor, &pActual);
      ASSERT_FALSE(GSS_ERROR(cMajor)) << "client round " << round << std::hex << " minor " << minor;
    } else if (cMajor != GSS_S_COMPLETE) {
      break;
    }
  }
  ASSERT_EQ(sMajor, GSS_S_COMPLETE);
  ASSERT_EQ(cMajor, GSS_S_COMPLETE);
  EXPECT_EQ(p.c().NegState, NEG_STATE_COMPLETED);
  EXPECT_EQ(p.s().NegState, NEG_STATE_COMPLETED);
  EXPECT_EQ(mechName(pActual), "QX2");
  EXPECT_EQ(mechName(pMech), "QX2");
  // Checks the choice inside the context as well as the reported OID, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(mechName(p.c().NegMechList.pNegMech[p.c().SelectedMechListIndex].pMechOid), "QX2");
  EXPECT_EQ(p.c().SelectedMechInfoIndex, indexOf("QX2"));
  // The acceptor could not run LDAP here: rejected by its own failure.
  EXPECT_EQ(find(p.s(), "ldap")->MechState, NEG_MECH_STATE_REJECTED);
  EXPECT_EQ(find(p.s(), "ldap")->MechReason, NEG_MECH_REASON_GSSAPI_ERROR);
  EXPECT_EQ(find(p.s(), "JWT")->MechState, NEG_MECH_STATE_REJECTED);

  // Messages go through the selected candidate both ways.
  const std::string msg = "SELECT 'negotiated'";
  qxgss_buffer_desc in{msg.size(), const_cast<char*>(msg.data())};
  Buffer wrapped, unwrapped;
  int conf = 0;
  // Wrapped by the initiator and unwrapped by the acceptor, so the message only comes back if both
  // ends selected the same candidate and hold matching contexts.
  ASSERT_EQ(QXNEGO_wrap(&minor, p.client, 1, 0, &in, &conf, &wrapped.b), GSS_S_COMPLETE) << std::hex << minor;
  EXPECT_EQ(conf, 1);
  qxgss_qop_t qop = 9;
  ASSERT_EQ(QXNEGO_unwrap(&minor, p.server, &wrapped.b, &unwrapped.b, &conf, &qop), GSS_S_COMPLETE)
      << std::hex << minor;
  EXPECT_EQ(unwrapped.text(), msg);

  // The log lists every candidate, the selection and the completion.
  const std::string log = logText(p.client);
  EXPECT_NE(log.find("QXNEGO Negotiation Log"), std::string::npos);
  for (const char* name : {"JWT", "ldap", "QX2"}) {
    EXPECT_NE(log.find(std::string("   Mechanism:        ") + name + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(log.find("GSS MinorStatusText:  JWT token not found."), std::string::npos);
  // QX2's initiator is established first (after the acceptor's first
  // answer), so the initiator selects and the acceptor follows its choice.
  EXPECT_NE(log.find("QXNEGO_INT_SelectMechanism: A mechanism has been selected"), std::string::npos);
  const std::string serverLog = logText(p.server);
  EXPECT_NE(serverLog.find("QXNEGO_INT_SelectMechanism: Negotiation State set to Completed"), std::string::npos);
  EXPECT_NE(serverLog.find("Record 0: QXNEGO_accept_sec_context call 1"), std::string::npos);

  // A completed context's properties are built once: the log no longer grows.
  Buffer again;
  ASSERT_EQ(QXNEGO_inquire_properties_for_user(&minor, p.client, &again.b), GSS_S_COMPLETE);
  // The first log text must appear unchanged within the second answer. One extra record would not
  // disturb this search, but a rebuilt log with other times or records in between would.
  EXPECT_NE(again.text().find(log), std::string::npos);

  // Before completion the per-message slots never reach a candidate; after
  // it the context query answers through QX2.
  OM_uint32 flags = 0;
  // Starts at -1, which is neither yes nor no, so the answer has to come from the call.
  int local = -1, open = -1;
  qxgss_OID pType = nullptr;
  EXPECT_EQ(QXNEGO_inquire_context(&minor, p.client, nullptr, nullptr, nullptr, &pType, &flags, &local, &open),
            GSS_S_COMPLETE);
  EXPECT_EQ(mechName(pType), "QX2");
  EXPECT_EQ(open, 1);
}

TEST_F(QxnegoTest, RequestedProfileRejectsTheAuthenticatorsAtTheAcceptor) {
  // With a profile asked for, LDAP (authenticates, cannot authorise) is
  // rejected for authorisation; QX2 (does not authenticate) goes on.
  Cred cred("negouser@@secret profile=p1");
  Pair p;
  OM_uint32 minor = 0;
  Bytes toServer, toClient;
  ASSERT_EQ(clientStep(p, cred.h, {}, &toServer, &minor), GSS_S_CONTINUE_NEEDED) << std::hex << minor;
  // The initiator takes the profile out of the logon text; the acceptor can learn it only from the
  // token passed in the next step.
  EXPECT_EQ(std::string(static_cast<char*>(p.c().ProfileNameBuf.value), p.c().ProfileNameBuf.length), "p1");
  ASSERT_FALSE(GSS_ERROR(serverStep(p, toServer, &toClient, &minor))) << std::hex << minor;
  EXPECT_EQ(find(p.s(), "ldap")->MechReason, NEG_MECH_REASON_AUTHORIZATION_REQUIRED);
  EXPECT_EQ(find(p.s(), "QX2")->MechState, NEG_MECH_STATE_AVAILABLE);
}

// Replaces each candidate's table by a copy without init_sec_context for
// the life of the object.
struct NoInitSlots {
  // Table index and original pointer of each candidate, kept for the destructor to put back.
  std::vector<std::pair<int, qxgss_ftn_table_struct*>> saved;
  std::vector<qxgss_ftn_table_struct> copies;
  NoInitSlots() {
    // The mechanism table will point into this vector. Reserving room first keeps the elements
    // from moving, which would leave the earlier pointers dangling.
    copies.reserve(QxnegoMechList.Count);
    for (std::uint32_t i = 0; i < QxnegoMechList.Count; ++i) {
      const int k = QxnegoMechList.pNegMech[i].MechIndex;
      // Copies the whole table and clears one slot, so the real table, which other mechanisms may
      // share, is never written to.
      copies.push_back(*pMechInfo[k].pMechFtnTable);
      copies.back().ftn_gssp_init_sec_context = nullptr;
      saved.emplace_back(k, pMechInfo[k].pMechFtnTable);
      pMechInfo[k].pMechFtnTable = &copies.back();
    }
  }
  ~NoInitSlots() {
    // Has to run before the copies are destroyed. The destructor body does so, since members are
    // destroyed after it.
    for (auto& [k, t] : saved) pMechInfo[k].pMechFtnTable = t;
  }
};

TEST_F(QxnegoTest, EveryCandidateFailingLeavesNoneAndNoToken) {
  // The token in the text gets JWT past "JWT token not found.", so it fails at the missing slot
  // like the others.
  Cred cred("negouser@@secret token=abc");
  Pair p;
  OM_uint32 minor = 0;
  Bytes toServer;
  {
    // The inner scope puts the real tables back as soon as the step is done. The checks and later
    // queries then run against them.
    NoInitSlots noInit;
    EXPECT_EQ(clientStep(p, cred.h, {}, &toServer, &minor), GSS_S_FAILURE);
  }
  EXPECT_EQ(minor, QXNEGO_E_NO_MECHS);
  // With nobody left there is nothing to offer, so the peer must not be sent an opening token.
  EXPECT_TRUE(toServer.empty());
  EXPECT_EQ(p.c().NegState, NEG_STATE_REJECT);
  for (std::uint32_t i = 0; i < p.c().NegMechList.Count; ++i) {
    const NegMechEntry_desc& e = p.c().NegMechList.pNegMech[i];
    EXPECT_EQ(e.MechState, NEG_MECH_STATE_REJECTED) << mechName(e.pMechOid);
    EXPECT_EQ(e.MechReason, NEG_MECH_REASON_GSSAPI_ERROR);
    if (mechName(e.pMechOid) != "KRB5") {
      // Kerberos may already have failed for its credential.
      EXPECT_EQ(e.GssMajorStatus, GSS_S_UNAVAILABLE) << mechName(e.pMechOid);
      // The code for an empty function slot, recorded per candidate, while the call as a whole
      // reports QXNEGO_E_NO_MECHS.
      EXPECT_EQ(e.GssMinorStatus, 0xe1000067u);
    }
  }
  // The failed context still shows its log: an attributes record with the
  // policy flag 0 and the log record.
  Buffer props;
  ASSERT_EQ(QXNEGO_inquire_properties_for_user(&minor, p.client, &props.b), GSS_S_COMPLETE);
  const Bytes b = props.bytes();
  // Makes sure the attributes record is complete before it is copied out of the bytes.
  ASSERT_GE(b.size(), 16u);
  qxgss_data_attributes_t attributes{};
  std::memcpy(&attributes, b.data(), sizeof attributes);
  EXPECT_EQ(attributes.qxgss_DataId, 8);
  EXPECT_EQ(attributes.qxgss_Length, 16);
  EXPECT_EQ(attributes.qxgss_AttributesLength, 2);
  EXPECT_EQ(attributes.qxgss_MechPolicyApplied, 0);
  const std::string log = logText(p.client);
  for (std::uint32_t i = 0; i < p.c().NegMechList.Count; ++i) {
    const std::string name = mechName(p.c().NegMechList.pNegMech[i].pMechOid);
    EXPECT_NE(log.find("   Mechanism:        " + name + "\n"), std::string::npos) << name;
  }
}

TEST_F(QxnegoTest, LaterInitiatorStepAfterCompletionRunsNoCandidate) {
  Pair p;
  OM_uint32 minor = 0;
  Bytes out;
  Cred cred("negouser@@secret");
  // The same empty input that opens the negotiation here is refused on the second call: the
  // context exists by then, and a continuation has to bring the peer's answer.
  ASSERT_EQ(clientStep(p, cred.h, {}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  // Without an input token a later step fails on the token.
  EXPECT_EQ(clientStep(p, cred.h, {}, &out, &minor), GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE);
  EXPECT_EQ(minor, QXNEGO_E_1014_NULL_ARGUMENT);
}

TEST_F(QxnegoTest, WithoutAnAuthenticationIdOnlySingleSignOnCandidatesStay) {
  // A logon text without an authentication id: QX2 and LDAP cannot sign on
  // by themselves (reason 7); JWT and Kerberos can, but their credentials
  // name nobody here (reason 8). Nothing is left, and the first step says
  // that the authentication id is what is missing, before any token.
  Cred cred("token=abc");
  Pair p;
  OM_uint32 minor = 0;
  Bytes out;
  EXPECT_EQ(clientStep(p, cred.h, {}, &out, &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXNEGO_E_1052_NO_AUTHID);
  // Failing before a token is made means the peer never sees a negotiation that could not succeed.
  EXPECT_TRUE(out.empty());
  EXPECT_NE(logText(p.client).find("QXNEGO_INT_SetAuthInfo: No Authentication ID: give authcid= in the logon data"),
            std::string::npos);
  for (std::uint32_t i = 0; i < p.c().NegMechList.Count; ++i) {
    EXPECT_EQ(p.c().NegMechList.pNegMech[i].MechState, NEG_MECH_STATE_REJECTED);
    // Checked per candidate too, since a leftover token in one of them would not show in the empty
    // output above.
    EXPECT_EQ(p.c().NegMechList.pNegMech[i].OutputToken.length, 0u);
  }
  // The reasons keep two cases apart: a candidate that cannot sign on without an id, and one that
  // could but whose credential yields no id.
  EXPECT_EQ(find(p.c(), "QX2")->MechReason, NEG_MECH_REASON_SSO_REQUIRED);
  EXPECT_EQ(find(p.c(), "ldap")->MechReason, NEG_MECH_REASON_SSO_REQUIRED);
  EXPECT_EQ(find(p.c(), "JWT")->MechReason, NEG_MECH_REASON_AUTHID_NOT_AVAILABLE);
  EXPECT_EQ(p.c().IsSso, 0u);
  EXPECT_NE(logText(p.client).find("QXNEGO_INT_SetAuthInfo: SSO required but not supported by mechanism"),
            std::string::npos);
}

TEST_F(QxnegoTest, AcceptorWithoutCredentialAcquiresNothing) {
  Ctx ctx({{NEG_MECH_STATE_AVAILABLE, false}});
  ctx.c.IsInitiator = 0;
  OM_uint32 minor = 0;
  EXPECT_EQ(QXNEGO_INT_Mechs_Acquire_Creds(&minor, nullptr, &ctx.c), GSS_S_COMPLETE);
  EXPECT_EQ(ctx.c.NegMechList.pNegMech[0].pMechCredential, nullptr);
  // Skipping is written down once for the whole negotiation, not per candidate, which is why the
  // record below has no mechanism OID.
  ASSERT_EQ(ctx.c.NegLog.Count, 1u);
  EXPECT_STREQ(ctx.c.NegLog.pRecords[0].pszLogString,
               "QXNEGO_INT_Mechs_Acquire_Creds: acquire_cred not needed for NULL credential at Server");
  EXPECT_EQ(ctx.c.NegLog.pRecords[0].MechOid.length, 0u);
}

TEST_F(QxnegoTest, ConfigureWithNoUsableCandidateDisablesQxnegoAlone) {
  // Every candidate out of use for a moment: the list cannot be built.
  std::vector<int> saved;
  for (int i = 0; i < MechCount; ++i) {
    saved.push_back(pMechInfo[i].fUseMech);
    // QXNEGO keeps its own flag, so the failure comes from the empty candidate list and not from
    // QXNEGO being switched off.
    if (i != QxnegoMechIndex) pMechInfo[i].fUseMech = 0;
  }
  qxgss_buffer_desc info{0, nullptr};
  OM_uint32 minor = 0;
  const OM_uint32 major = QXNEGO_configure(&minor, 1, nullptr, &info);
  // Put back straight after the call and before any check, so that the other mechanisms are usable
  // again whatever the result was.
  for (int i = 0; i < MechCount; ++i) pMechInfo[i].fUseMech = saved[i];
  EXPECT_EQ(major, GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xa100012bu);
  // The text wraps the inner function's message in brackets, so it shows both the step that failed
  // and what follows from it.
  EXPECT_EQ(std::string(static_cast<char*>(info.value), info.length),
            "QXNEGO_configure: Error when calling QXNEGO_INT_InitNegMechList(The QXNEGO security mechanism could "
            "not find any mechanisms available for negotiation.) Mechanism Disabled");
  gssp_release_buffer(nullptr, &info);
  // Configured again, the list is back.
  ASSERT_EQ(QXNEGO_configure(&minor, 1, nullptr, nullptr), GSS_S_COMPLETE);
  // Three and not four, because Kerberos may be absent. The second configure is needed since later
  // tests read this shared list.
  EXPECT_GE(QxnegoMechList.Count, 3u);
}

// Replaces one candidate's table by a copy without acquire_cred.
TEST_F(QxnegoTest, CandidateWithoutAcquireCredStaysWithoutCredential) {
  const int k = indexOf("QX2");
  // A local copy, so the mechanism table points into this function's stack for a while and must be
  // restored before the function returns.
  qxgss_ftn_table_struct copy = *pMechInfo[k].pMechFtnTable;
  copy.ftn_gssp_acquire_cred = nullptr;
  qxgss_ftn_table_struct* saved = pMechInfo[k].pMechFtnTable;
  pMechInfo[k].pMechFtnTable = &copy;
  Cred cred("negouser@@secret");
  Pair p;
  OM_uint32 minor = 0;
  Bytes out;
  // Results are collected in variables and checked only after the table is restored. An ASSERT in
  // between could return early and leave the pointer behind.
  const OM_uint32 major = clientStep(p, cred.h, {}, &out, &minor);
  const NegMechEntry_desc* pQx2 = find(p.c(), "QX2");
  const bool fAvailable = pQx2 != nullptr && pQx2->MechState == NEG_MECH_STATE_AVAILABLE;
  const bool fNoCred = pQx2 != nullptr && pQx2->pMechCredential == nullptr;
  // Read while the altered table is still in place, so the log belongs to the same set-up as the
  // step.
  const std::string log = logText(p.client);
  pMechInfo[k].pMechFtnTable = saved;
  EXPECT_EQ(major, GSS_S_CONTINUE_NEEDED);
  EXPECT_TRUE(fAvailable);
  EXPECT_TRUE(fNoCred);
  EXPECT_NE(log.find("acquire_cred not supported, skip for this mechanism"), std::string::npos);
}

// --- credentials ----------------------------------------------------------

TEST_F(QxnegoTest, CredentialNameTypesAndUsage) {
  OM_uint32 minor = 0;
  qxgss_cred_id_t h = nullptr;
  qxgss_name_t pName = nullptr;
  const std::string text = "svc@host";
  qxgss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
  ASSERT_EQ(gssp_import_name(&minor, &b, GSS_C_NT_HOSTBASED_SERVICE, &pName), GSS_S_COMPLETE);
  // A host-based name is refused here even though the list of name types at the end of this test
  // includes it: a logon text is what this credential needs.
  EXPECT_EQ(QXNEGO_acquire_cred(&minor, pName, 0, nullptr, 1, &h, nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXNEGO_E_BAD_NAMETYPE);
  EXPECT_EQ(h, nullptr);
  gssp_release_name(nullptr, &pName);

  ASSERT_EQ(gssp_import_name(&minor, &b, GSS_C_NT_QVEL_MECHDATA_UTF8, &pName), GSS_S_COMPLETE);
  // Usage goes from 0 to 2 in GSS-API, so 3 is the first value past the range. The name is valid
  // this time, which leaves the usage as the cause.
  EXPECT_EQ(QXNEGO_acquire_cred(&minor, pName, 0, nullptr, 3, &h, nullptr, nullptr), GSS_S_NO_CRED);
  EXPECT_EQ(minor, QXNEGO_E_BAD_CRED_USAGE);

  qxgss_OID_set pActual = nullptr;
  OM_uint32 lifetime = 0;
  ASSERT_EQ(QXNEGO_acquire_cred(&minor, pName, 1234, nullptr, 1, &h, &pActual, &lifetime), GSS_S_COMPLETE);
  // The requested lifetime is returned as asked, and inquire_cred repeats it below.
  EXPECT_EQ(lifetime, 1234u);
  ASSERT_NE(pActual, nullptr);
  ASSERT_EQ(pActual->count, 1u);
  EXPECT_TRUE(gssp_oid_equal(&pActual->elements[0], pQxnegoMechOid));
  gssp_release_oid_set(nullptr, &pActual);

  // The credential keeps the logon text enciphered; inquire_cred deciphers it.
  const auto* pStored = reinterpret_cast<const QxnegoCredDescStruct*>(h)->pDesiredName;
  ASSERT_NE(pStored, nullptr);
  // The logon text is the last element of the name, hence Count - 1.
  const qxgss_buffer_desc& stored = pStored->pElements[pStored->Count - 1].Name;
  // Searches the stored bytes for the plain text at any position, not just for equality, so a
  // partly enciphered buffer fails too.
  EXPECT_EQ(std::string(static_cast<char*>(stored.value), stored.length).find(text), std::string::npos);
  qxgss_name_t pBack = nullptr;
  qxgss_cred_usage_t usage = 9;
  qxgss_OID_set pMechs = nullptr;
  ASSERT_EQ(QXNEGO_inquire_cred(&minor, h, &pBack, &lifetime, &usage, &pMechs), GSS_S_COMPLETE);
  EXPECT_EQ(usage, 1);
  EXPECT_EQ(lifetime, 1234u);
  EXPECT_EQ(pMechs, nullptr);  // none was requested
  ASSERT_NE(pBack, nullptr);
  // Same number of elements as the imported name, so deciphering restores the structure along with
  // the text.
  ASSERT_EQ(pBack->Count, pName->Count);
  const qxgss_buffer_desc& back = pBack->pElements[pBack->Count - 1].Name;
  EXPECT_EQ(std::string(static_cast<char*>(back.value), back.length), text);
  gssp_release_name(nullptr, &pBack);
  gssp_release_name(nullptr, &pName);

  EXPECT_EQ(QXNEGO_release_cred(&minor, &h), GSS_S_COMPLETE);
  EXPECT_EQ(h, nullptr);
  // The first release set the handle to null, so a second one is reported as a missing credential
  // and cannot free the memory twice.
  EXPECT_EQ(QXNEGO_release_cred(&minor, &h), GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CRED);
  EXPECT_EQ(minor, QXNEGO_E_NO_CREDENTIALS);
  EXPECT_EQ(QXNEGO_inquire_cred(&minor, nullptr, nullptr, &lifetime, &usage, nullptr), GSS_S_NO_CRED);

  qxgss_OID_set pTypes = nullptr;
  ASSERT_EQ(QXNEGO_inquire_names_for_mech(&minor, nullptr, &pTypes), GSS_S_COMPLETE);
  ASSERT_EQ(pTypes->count, 6u);
  EXPECT_TRUE(gssp_oid_equal(&pTypes->elements[5], GSS_C_NT_HOSTBASED_SERVICE));
  EXPECT_TRUE(gssp_oid_equal(&pTypes->elements[0], GSS_C_NT_QVEL_MECHDATA_ISO8859_1));
  gssp_release_oid_set(nullptr, &pTypes);
}

// --- user-property records ----------------------------------------------------

TEST_F(QxnegoTest, LogRecordLengthsAndTheAttributesRecord) {
  struct Case {
    std::string log;
    std::size_t total;  // 16 (attributes) + log record
  };
  // A log record is a 6-byte header, the text and at least one zero, filled up to a multiple of
  // four. One character gives 7 and so 8; two give 8 but take 12 for the zero; five give 11 and so
  // 12; six give 12 and so 16.
  for (const Case& c : {Case{"x", 16 + 8}, Case{"xy", 16 + 12}, Case{"abcde", 16 + 12}, Case{"abcdef", 16 + 16}}) {
    qxgss_buffer_desc log{c.log.size(), const_cast<char*>(c.log.data())};
    Buffer out;
    OM_uint32 minor = 0;
    // No candidate records are passed in, so the attributes record has to be made from scratch
    // with only the policy flag set.
    ASSERT_EQ(QXNEGO_INT_FillQxnegoInfo(&minor, nullptr, 1, &log, &out.b), GSS_S_COMPLETE);
    const Bytes b = out.bytes();
    ASSERT_EQ(b.size(), c.total) << c.log;
    // Attributes record: id 8, length 16, attributes length 2, policy flag.
    std::uint16_t u = 0;
    std::memcpy(&u, &b[0], 2); EXPECT_EQ(u, 8);
    std::memcpy(&u, &b[2], 2); EXPECT_EQ(u, 16);
    std::memcpy(&u, &b[4], 2); EXPECT_EQ(u, 2);
    EXPECT_EQ(b[6], 0);  // authorized
    EXPECT_EQ(b[7], 0);  // authenticated
    EXPECT_EQ(b[8], 1);  // policy applied
    // Log record: id 20, total length, text length, text, zero padding.
    std::memcpy(&u, &b[16], 2); EXPECT_EQ(u, 20);
    // The record's own length includes the padding, so a reader can step over it; the text length
    // below does not.
    std::memcpy(&u, &b[18], 2); EXPECT_EQ(u, c.total - 16);
    std::memcpy(&u, &b[20], 2); EXPECT_EQ(u, c.log.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[22]), c.log.size()), c.log);
    for (std::size_t i = 22 + c.log.size(); i < b.size(); ++i) EXPECT_EQ(b[i], 0) << c.log;
  }
  // Nothing to say: nothing produced.
  Buffer none;
  OM_uint32 minor = 0;
  // An empty result is still a success, and the buffer stays null, so callers must not take a null
  // value for an error.
  EXPECT_EQ(QXNEGO_INT_FillQxnegoInfo(&minor, nullptr, 0, nullptr, &none.b), GSS_S_COMPLETE);
  EXPECT_EQ(none.b.value, nullptr);
}

TEST_F(QxnegoTest, CandidateAttributesRecordCarriesThePolicyFlag) {
  // A username record (id 1, 8 bytes) and an attributes record of the
  // candidate's own, policy flag clear.
  Bytes records(24, 0);
  // Id and length of the username record, id and length of the attributes record, and last the
  // attributes length.
  const std::uint16_t hdr[] = {1, 8, 8, 16, 1};
  std::memcpy(&records[0], &hdr[0], 4);
  std::memcpy(&records[8], &hdr[2], 4);
  std::memcpy(&records[12], &hdr[4], 2);  // attributes length 1
  records[15] = 1;                        // authenticated
  // Taken from the heap because the buffer is released through the library at the end.
  auto* p = static_cast<unsigned char*>(std::malloc(records.size()));
  std::memcpy(p, records.data(), records.size());
  qxgss_buffer_desc props{records.size(), p};
  const std::string text = "log";
  qxgss_buffer_desc log{text.size(), const_cast<char*>(text.data())};
  Buffer out;
  OM_uint32 minor = 0;
  ASSERT_EQ(QXNEGO_INT_FillQxnegoInfo(&minor, &props, 1, &log, &out.b), GSS_S_COMPLETE);
  const Bytes b = out.bytes();
  // The 24 input bytes keep their size and only the log record is added: 6 + 3 characters and
  // padding make 12.
  ASSERT_EQ(b.size(), 24u + 12u);  // no second attributes record
  std::uint16_t u = 0;
  // The attributes length grows from 1 to 2 along with the policy flag. The record starts at byte
  // 8, so the flag that sits at 8 in a lone record is found at 16 here.
  std::memcpy(&u, &b[12], 2); EXPECT_EQ(u, 2);
  EXPECT_EQ(b[15], 1);  // authenticated, as the candidate said
  EXPECT_EQ(b[16], 1);  // policy applied
  std::memcpy(&u, &b[24], 2); EXPECT_EQ(u, 20);
  gssp_release_buffer(nullptr, &props);
}

// --- status texts -----------------------------------------------------------

TEST_F(QxnegoTest, DisplayStatusTexts) {
  struct Case {
    OM_uint32 value;
    OM_uint32 major, minor;
    const char* text;
  };
  // A code without a text is refused instead of being shown as "?". The refusal also covers
  // facility 3 numbers that belong to other mechanisms, so the facility alone does not make a code
  // QXNEGO's.
  const Case cases[] = {
      {0xe3000406u, GSS_S_COMPLETE, QXNEGO_S_SUCCESS,
       "The QXNEGO security mechanism could not find any mechanisms available for negotiation."},
      {0x230003e8u, GSS_S_COMPLETE, QXNEGO_S_SUCCESS, "Successful"},
      {0xe300040cu, GSS_S_COMPLETE, QXNEGO_S_SUCCESS, "An INIT Token can only be generated as the first Client token.  "},
      {0xa3000403u, GSS_S_COMPLETE, QXNEGO_S_SUCCESS, "The status code passed doesn't belong to QXNEGO mechanism."},
      {0xe30003fbu, GSS_S_BAD_STATUS, QXNEGO_W_NOT_QXNEGO_STATUS, nullptr},  // 1019: no text
      {0xe3000064u, GSS_S_BAD_STATUS, QXNEGO_W_NOT_QXNEGO_STATUS, nullptr},  // another facility-3 number
      {0xe1000067u, GSS_S_BAD_STATUS, QXNEGO_W_NOT_QXNEGO_STATUS, nullptr},  // the core's code
      {0xe30001feu, GSS_S_BAD_STATUS, QXNEGO_W_NOT_QXNEGO_STATUS, nullptr},  // an LDAP code
  };
  for (const Case& c : cases) {
    Buffer text;
    // Starts at 7 so that the 0 checked below must have been written by the call.
    OM_uint32 minor = 0, context = 7;
    EXPECT_EQ(QXNEGO_display_status(&minor, c.value, GSS_C_MECH_CODE, pQxnegoMechOid, &context, &text.b), c.major)
        << std::hex << c.value;
    EXPECT_EQ(minor, c.minor) << std::hex << c.value;
    if (c.text != nullptr) {
      EXPECT_EQ(text.text(), c.text);
      EXPECT_EQ(context, 0u);
    }
  }
  OM_uint32 minor = 0;
  Buffer text;
  // The code is a known one in these three calls, so each fails for its arguments alone: the wrong
  // status type, another mechanism's OID, and no OID at all.
  EXPECT_EQ(QXNEGO_display_status(&minor, 0xe3000406u, 1, pQxnegoMechOid, nullptr, &text.b), GSS_S_BAD_STATUS);
  EXPECT_EQ(minor, QXNEGO_E_BAD_MECH_OID);
  EXPECT_EQ(QXNEGO_display_status(&minor, 0xe3000406u, GSS_C_MECH_CODE, oidOf("QX2"), nullptr, &text.b),
            GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXNEGO_E_BAD_MECH_OID);
  EXPECT_EQ(QXNEGO_display_status(&minor, 0xe3000406u, GSS_C_MECH_CODE, nullptr, nullptr, &text.b),
            GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE);
  EXPECT_STREQ(qxnegoerrtostr(0x12345678u), "?");
}

TEST_F(QxnegoTest, QvelStatusMapper) {
  // The small status numbers become QXNEGO codes. Those without a partner, such as 10, 13 and 29,
  // and values that are already full codes pass through unchanged.
  const std::pair<std::int32_t, OM_uint32> cases[] = {
      {0, QXNEGO_S_SUCCESS}, {1, QXNEGO_E_MALLOC},        {2, QXNEGO_E_NULL_TOKEN},      {3, QXNEGO_E_HEADER},
      {4, QXNEGO_E_NULL_BUFFER}, {5, QXNEGO_E_MIC},        {6, QXNEGO_E_MEMORY_ACCESS},   {7, QXNEGO_E_INVALID_INPUT},
      {8, QXNEGO_E_SYNTAX},  {9, QXNEGO_E_MULTIPLE_AUTHCID}, {10, 10u},                  {13, 13u},
      {14, QXNEGO_E_MULTIPLE_USER}, {15, QXNEGO_E_MULTIPLE_PROFILE}, {16, QXNEGO_E_UNKNOWN_PROPERTY},
      {0x21000064, 0x21000064u}, {29, 29u},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QXNEGO_INT_mapper_func(in), out) << in;
}

TEST_F(QxnegoTest, PerMessageSlotsBeforeCompletion) {
  Pair p;
  OM_uint32 minor = 0;
  Bytes out;
  Cred cred("negouser@@secret");
  // Leaves the context open but unfinished, with candidates at work and none selected; the calls
  // below depend on that.
  ASSERT_EQ(clientStep(p, cred.h, {}, &out, &minor), GSS_S_CONTINUE_NEEDED);
  const std::string msg = "x";
  qxgss_buffer_desc in{msg.size(), const_cast<char*>(msg.data())};
  Buffer wrapped;
  // Starts at 5, so the 0 expected after the failed wrap shows that the call reset it. A caller
  // must not read an old value as proof of protection.
  int conf = 5;
  EXPECT_EQ(QXNEGO_wrap(&minor, p.client, 1, 0, &in, &conf, &wrapped.b), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXNEGO_E_UNAVAILABLE_MECH);
  EXPECT_EQ(conf, 0);
  qxgss_buffer_desc empty{0, nullptr};
  // In the same unfinished context an empty message gives a different code, so the input is
  // checked before the negotiation state.
  EXPECT_EQ(QXNEGO_wrap(&minor, p.client, 1, 0, &empty, &conf, &wrapped.b),
            GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE);
  EXPECT_EQ(minor, QXNEGO_E_NULL_TOKEN);
  OM_uint32 max = 0;
  // The size query calls this state a missing context that is not ready yet, while wrap reports an
  // unavailable mechanism. Callers cannot test for one shared code.
  EXPECT_EQ(QXNEGO_wrap_size_limit(&minor, p.client, 1, 0, 100, &max), GSS_S_NO_CONTEXT);
  EXPECT_EQ(minor, QXNEGO_E_NOT_READY);
  OM_uint32 lifetime = 0, flags = 0;
  int local = -1, open = -1;
  qxgss_OID pType = nullptr;
  // Unlike the message calls, this query succeeds early and answers for QXNEGO itself: unlimited
  // lifetime, its own OID, and open still 0.
  EXPECT_EQ(QXNEGO_inquire_context(&minor, p.client, nullptr, nullptr, &lifetime, &pType, &flags, &local, &open),
            GSS_S_COMPLETE);
  EXPECT_EQ(lifetime, 0xffffffffu);
  EXPECT_EQ(pType, pQxnegoMechOid);
  EXPECT_EQ(flags, 48u);
  EXPECT_EQ(local, 1);
  EXPECT_EQ(open, 0);
  // A null context is reported as such even though the message is valid, so it is not mistaken for
  // an unfinished negotiation.
  EXPECT_EQ(QXNEGO_wrap(&minor, nullptr, 1, 0, &in, &conf, &wrapped.b), GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT);
  EXPECT_EQ(minor, QXNEGO_E_INVALID_CONTEXT);
}

}  // namespace
