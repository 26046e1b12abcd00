// The mechanism registry over a small mechanism table, and the first-token
// trailer: added, checked, found and removed, with its exact octets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gssp_test_util.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss_oid_arcs.h"

using namespace gssptest;

namespace {

// Gives the DER contents of a dotted OID as a vector and frees the library's copy. The two zeros
// ask for contents without a header.
Bytes derOf(const char* text) {
  std::uint32_t n = 0;
  unsigned char* p = nullptr;
  EXPECT_EQ(gssp_oidstr_to_oidder(nullptr, 0, 0, text, &n, &p), GSS_S_COMPLETE) << text;
  Bytes b(p, p + n);
  std::free(p);
  return b;
}

// A mechanism table of six entries, installed for one test:
//   0 QX2   usable, the default
//   1 ldap  usable, one protection-level OID (1.2.3.4)
//   2 JWT   switched off
//   3 dup   usable, the same OID as JWT
//   4 six   usable, a six-octet OID
//   5 multi usable, two protection-level OIDs
class Registry : public ::testing::Test {
 protected:
  // One row of the table. fUse sets both fEnabled and fUseMech, and an empty qops leaves
  // pQopOidSet null, which the trailer tests treat as a mechanism without protection levels.
  struct Entry {
    const char* name;
    const char* oidText;
    int fUse;
    std::vector<const char*> qops;
  };

  void SetUp() override {
    const Entry entries[] = {{"QX2", QXGSS_OID_QX2_TEXT, 1, {}},
                          {"ldap", QXGSS_OID_LDAP_TEXT, 1, {"1.2.3.4"}},
                          {"JWT", QXGSS_OID_JWT_TEXT, 0, {}},
                          {"dup", QXGSS_OID_JWT_TEXT, 1, {}},
                          {"six", "1.2.840.113554", 1, {}},
                          {"multi", QXGSS_OID_QXNEGO_TEXT, 1, {"1.2.3.4", "1.2.3.5"}}};
    // Every entry starts zeroed. If an ASSERT below stops the setup early, TearDown still runs and
    // finds null pointers in the entries not yet filled. The vector must keep this size
    // afterwards, as pMechInfo will point into it.
    m_mechs.assign(std::size(entries), MechInfo_t{});
    for (std::size_t i = 0; i < std::size(entries); ++i) {
      MechInfo_t& m = m_mechs[i];
      // The ids start at 100 so that an id cannot be mistaken for a table index: entry 1 has id
      // 101.
      m.MechElementId = 100 + static_cast<int>(i);
      // These strings are literals behind a cast, so nothing may write to them or free them, and
      // TearDown leaves them alone.
      m.pszMechName = const_cast<char*>(entries[i].name);
      m.pszMechOidString = const_cast<char*>(entries[i].oidText);
      m.fEnabled = m.fUseMech = entries[i].fUse;
      // Just a distinct address for each entry, so that a look-up can be checked by pointer. It
      // points at an int, so no test may call through it.
      m.pMechFtnTable = reinterpret_cast<qxgss_ftn_table_struct*>(&m_tables[i]);
      std::uint32_t n = 0;
      unsigned char* p = nullptr;
      ASSERT_EQ(gssp_oidstr_to_oidder(nullptr, 0, 0, entries[i].oidText, &n, &p), GSS_S_COMPLETE);
      // The entry takes over the allocated octets, and TearDown frees them.
      m.MechOid = {n, p};
      if (!entries[i].qops.empty()) {
        ASSERT_EQ(gssp_create_empty_oid_set(nullptr, &m.pQopOidSet), GSS_S_COMPLETE);
        for (const char* q : entries[i].qops) {
          Bytes der = derOf(q);
          // Borrows the octets of der for the length of the add. The set keeps its own copy, so
          // der may go at the end of the loop body.
          qxgss_OID_desc oid{der.size(), der.data()};
          ASSERT_EQ(gssp_add_oid_set_member(nullptr, &oid, &m.pQopOidSet), GSS_S_COMPLETE);
        }
      }
    }
    m_mechs[0].fDefaultMech = 1;
    // The globals are set last, once the entries are complete, and they point at storage that
    // belongs to the fixture.
    pMechInfo = m_mechs.data();
    MechCount = static_cast<int>(m_mechs.size());
    DefaultMech = 0;
  }

  // Frees what SetUp allocated and then empties the registry globals, so that no later test sees a
  // pointer into this fixture's vector.
  void TearDown() override {
    for (MechInfo_t& m : m_mechs) {
      std::free(m.MechOid.elements);
      gssp_release_oid_set(nullptr, &m.pQopOidSet);
    }
    pMechInfo = nullptr;
    MechCount = 0;
    DefaultMech = -1;
  }

  // Reads through the global table, so it works just between SetUp and TearDown.
  static Bytes oidBytes(int i) { return bytesOf(pMechInfo[i].MechOid); }

  std::vector<MechInfo_t> m_mechs;
  // One slot for each table entry; a seventh entry in SetUp needs a seventh slot here.
  int m_tables[6] = {};
};

// A token in C heap memory of exactly its length, as mechanisms return
// them, so that any read past it is caught.
struct HeapToken {
  // Adding a trailer makes the token longer and may replace value, so the pointer has to come from
  // the C heap, and the destructor frees whatever is there at the end.
  qxgss_buffer_desc b{0, nullptr};
  explicit HeapToken(const Bytes& v) {
    // An empty token keeps a null value, which also avoids a zero-size allocation and a copy from
    // a possibly null source.
    if (!v.empty()) {
      b.value = std::malloc(v.size());
      std::memcpy(b.value, v.data(), v.size());
      b.length = v.size();
    }
  }
  // Copying is ruled out because both copies would free the same pointer.
  HeapToken(const HeapToken&) = delete;
  HeapToken& operator=(const HeapToken&) = delete;
  ~HeapToken() { std::free(b.value); }
  Bytes bytes() const { return bytesOf(b); }
};

}  // namespace

TEST_F(Registry, NamesAreFoundIgnoringCaseAmongUsableMechanisms) {
  qxgss_OID pOid = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_mechstr_to_oid(&minor, "LDAP", &pOid), GSS_S_COMPLETE);
  // The result points into the registry table itself. The caller must not free it, and it is good
  // for as long as the table is.
  EXPECT_EQ(pOid, &pMechInfo[1].MechOid);
  EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
  // Letter case is ignored but the length is not: one trailing space is enough to miss. The
  // failure also clears pOid, which still held the earlier match.
  EXPECT_EQ(gssp_mechstr_to_oid(&minor, "ldap ", &pOid), GSS_S_BAD_MECH);
  EXPECT_EQ(pOid, nullptr);
  EXPECT_EQ(minor, QXGSS_MINOR_MECH_OID);
  EXPECT_EQ(gssp_mechstr_to_oid(&minor, "JWT", &pOid), GSS_S_BAD_MECH);  // switched off
  EXPECT_EQ(gssp_mechstr_to_oid(&minor, nullptr, &pOid), GSS_S_BAD_MECH);
  EXPECT_EQ(gssp_mechstr_to_oid(&minor, "QX2", nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);

  char* pszText = nullptr;
  ASSERT_EQ(gssp_mechstr_to_oidstr(&minor, "qx2", &pszText), GSS_S_COMPLETE);
  EXPECT_STREQ(pszText, QXGSS_OID_QX2_TEXT);
  EXPECT_EQ(gssp_mechstr_to_oidstr(&minor, "nope", &pszText), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_OID_DER_BAD);
  EXPECT_EQ(gssp_mechstr_to_oidstr(&minor, "qx2", nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, QXGSS_MINOR_OID_DER_BAD);

  ASSERT_EQ(gssp_mechoidstr_to_oid(&minor, QXGSS_OID_LDAP_TEXT, &pOid), GSS_S_COMPLETE);
  EXPECT_EQ(pOid, &pMechInfo[1].MechOid);
  // OID texts are matched as text. gssp_oidstr_to_oidder accepts a closing dot, but this look-up
  // does not convert the text and finds no entry.
  EXPECT_EQ(gssp_mechoidstr_to_oid(&minor, QXGSS_OID_LDAP_TEXT ".", &pOid), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_MECH_OID);
  // The disabled JWT entry is skipped; the later usable entry with the text answers.
  ASSERT_EQ(gssp_mechoidstr_to_oid(&minor, QXGSS_OID_JWT_TEXT, &pOid), GSS_S_COMPLETE);
  EXPECT_EQ(pOid, &pMechInfo[3].MechOid);
}

TEST_F(Registry, OidsNameTheirMechanisms) {
  char* pszName = nullptr;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_oid_to_mechstr(&minor, &pMechInfo[2].MechOid, &pszName), GSS_S_COMPLETE);
  EXPECT_STREQ(pszName, "JWT");  // usable or not
  ASSERT_EQ(gssp_oid_to_mechstr(&minor, nullptr, &pszName), GSS_S_COMPLETE);
  EXPECT_STREQ(pszName, "QX2");  // the default
  Bytes unknown = hex("2a 03 09");
  qxgss_OID_desc u{unknown.size(), unknown.data()};
  EXPECT_EQ(gssp_oid_to_mechstr(&minor, &u, &pszName), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_MECH_NAME);
  EXPECT_EQ(gssp_oid_to_mechstr(&minor, &u, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);

  // 7 lies outside the six-entry table, so the -1 below must have been written.
  int index = 7;
  // An OID without a mechanism is not an error here. The call completes with index -1, so callers
  // must test the index and not just the return code.
  ASSERT_EQ(gssp_oid_to_mechindex(&minor, &u, &index), GSS_S_COMPLETE);
  EXPECT_EQ(index, -1);
  ASSERT_EQ(gssp_oid_to_mechindex(&minor, &pMechInfo[1].MechOid, &index), GSS_S_COMPLETE);
  EXPECT_EQ(index, 1);
  // The first entry with an OID decides, even when a later usable one shares it.
  ASSERT_EQ(gssp_oid_to_mechindex(&minor, &pMechInfo[3].MechOid, &index), GSS_S_COMPLETE);
  EXPECT_EQ(index, -1);
  ASSERT_EQ(gssp_oid_to_mechindex(&minor, nullptr, &index), GSS_S_COMPLETE);
  EXPECT_EQ(index, 0);
  // Takes the default away so that the empty OID below has none to resolve to. SetUp sets it again
  // for the next test.
  DefaultMech = -1;
  qxgss_OID_desc empty{0, nullptr};
  ASSERT_EQ(gssp_oid_to_mechindex(&minor, &empty, &index), GSS_S_COMPLETE);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(gssp_oid_to_mechindex(&minor, &u, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);

  qxgss_OID pOid = nullptr;
  // Going from index to OID ignores whether the mechanism is usable: entry 2 is switched off and
  // still answers. Only the range 0 to 5 is checked, and 6 is the first index past it.
  ASSERT_EQ(gssp_mechindex_to_oid(&minor, 2, &pOid), GSS_S_COMPLETE);
  EXPECT_EQ(pOid, &pMechInfo[2].MechOid);
  EXPECT_EQ(gssp_mechindex_to_oid(&minor, 6, &pOid), GSS_S_BAD_MECH);
  EXPECT_EQ(gssp_mechindex_to_oid(&minor, -1, &pOid), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_MECH_OID);
}

TEST_F(Registry, OidSetPositions) {
  qxgss_OID_set s = nullptr;
  ASSERT_EQ(gssp_create_empty_oid_set(nullptr, &s), GSS_S_COMPLETE);
  // For an empty or null set, the last argument decides whether position 0 stands for the default
  // mechanism (index 0) or for nothing (-1).
  EXPECT_EQ(qxgss_INT_OidSetIndexToMechIndex(s, 0, 1), 0);
  EXPECT_EQ(qxgss_INT_OidSetIndexToMechIndex(s, 0, 0), -1);
  EXPECT_EQ(qxgss_INT_OidSetIndexToMechIndex(nullptr, 0, 1), 0);
  // The set now holds ldap and JWT, so set positions differ from table indexes: position 0 maps to
  // entry 1. Position 1 gives -1 because JWT is switched off.
  ASSERT_EQ(gssp_add_oid_set_member(nullptr, &pMechInfo[1].MechOid, &s), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_add_oid_set_member(nullptr, &pMechInfo[2].MechOid, &s), GSS_S_COMPLETE);
  EXPECT_EQ(qxgss_INT_OidSetIndexToMechIndex(s, 0, 0), 1);
  EXPECT_EQ(qxgss_INT_OidSetIndexToMechIndex(s, 1, 0), -1);
  // Once the set has members, the default no longer steps in for a position outside it, even with
  // the last argument set to 1.
  EXPECT_EQ(qxgss_INT_OidSetIndexToMechIndex(s, 2, 1), -1);
  EXPECT_EQ(qxgss_INT_OidSetIndexToMechIndex(s, -1, 1), -1);
  gssp_release_oid_set(nullptr, &s);
}

TEST_F(Registry, DisablingElementIdsAndFunctionTables) {
  int id = 0;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_get_element_id(&minor, &pMechInfo[1].MechOid, &id), GSS_S_COMPLETE);
  EXPECT_EQ(id, 101);
  qxgss_ftn_table_struct* pTable = nullptr;
  ASSERT_EQ(gssp_get_ftn_table(&minor, &pMechInfo[1].MechOid, &pTable), GSS_S_COMPLETE);
  EXPECT_EQ(pTable, pMechInfo[1].pMechFtnTable);
  EXPECT_EQ(gssp_get_element_id(&minor, nullptr, &id), GSS_S_BAD_MECH);  // no default here
  EXPECT_EQ(minor, QXGSS_MINOR_ELEMENT_ID);
  // Entry 3 has the same OID and is usable, yet the call fails: the switched-off entry 2 comes
  // first in the table.
  EXPECT_EQ(gssp_get_element_id(&minor, &pMechInfo[2].MechOid, &id), GSS_S_BAD_MECH);
  EXPECT_EQ(gssp_get_element_id(&minor, &pMechInfo[1].MechOid, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);

  // Disabling clears fUseMech and leaves the entry in place. Look-ups that would lead to using the
  // mechanism now fail, while its OID can still be turned into its name.
  ASSERT_EQ(gssp_disable_mech(&minor, &pMechInfo[1].MechOid), GSS_S_COMPLETE);
  EXPECT_EQ(pMechInfo[1].fUseMech, 0);
  qxgss_OID pOid = nullptr;
  EXPECT_EQ(gssp_mechstr_to_oid(&minor, "ldap", &pOid), GSS_S_BAD_MECH);
  EXPECT_EQ(gssp_get_ftn_table(&minor, &pMechInfo[1].MechOid, &pTable), GSS_S_BAD_MECH);
  char* pszName = nullptr;
  ASSERT_EQ(gssp_oid_to_mechstr(&minor, &pMechInfo[1].MechOid, &pszName), GSS_S_COMPLETE);
  EXPECT_STREQ(pszName, "ldap");
  Bytes unknown = hex("2a 03 09");
  qxgss_OID_desc u{unknown.size(), unknown.data()};
  EXPECT_EQ(gssp_disable_mech(&minor, &u), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  // A null OID does not mean the default mechanism here, so a missing argument cannot switch the
  // default off.
  EXPECT_EQ(gssp_disable_mech(&minor, nullptr), GSS_S_BAD_MECH);
}

TEST_F(Registry, InquireMechOidAndPolicy) {
  Bytes name = hex("6c 64 61 70");  // "ldap", not terminated
  // The buffer covers four octets with no NUL after them, so the look-up has to go by the length
  // and not read on for a terminator.
  qxgss_buffer_desc n = view(name);
  OwnedBuffer text;
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_inquire_mech_oid(&minor, &n, nullptr, &text.b), GSS_S_COMPLETE);
  EXPECT_EQ(text.b.value, nullptr);  // without the OID output nothing is looked up
  qxgss_OID pOid = nullptr;
  ASSERT_EQ(gssp_inquire_mech_oid(&minor, &n, &pOid, &text.b), GSS_S_COMPLETE);
  EXPECT_EQ(pOid, &pMechInfo[1].MechOid);
  // The string is built from the reported length, so the check fails if that length counts a
  // terminator.
  EXPECT_EQ(std::string(static_cast<char*>(text.b.value), text.b.length), QXGSS_OID_LDAP_TEXT);
  Bytes other = hex("4a 57 54");  // "JWT", switched off
  qxgss_buffer_desc o = view(other);
  // The text output may be left out; the OID output is the one that makes the look-up happen.
  EXPECT_EQ(gssp_inquire_mech_oid(&minor, &o, &pOid, nullptr), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_MECH_OID);
  qxgss_buffer_desc empty{0, nullptr};
  EXPECT_EQ(gssp_inquire_mech_oid(&minor, &empty, &pOid, nullptr), GSS_S_BAD_MECH);

  qxgss_OID_set s = nullptr;
  // A user name gets an empty set, not a null pointer, so the caller still has a set to release.
  ASSERT_EQ(gssp_inquire_mech_policy_for_user(&minor, "anyone", &s), GSS_S_COMPLETE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->count, 0u);
  EXPECT_EQ(s->elements, nullptr);
  gssp_release_oid_set(nullptr, &s);
  EXPECT_EQ(gssp_inquire_mech_policy_for_user(&minor, nullptr, &s), GSS_S_FAILURE);
  EXPECT_EQ(gssp_inquire_mech_policy_for_user(&minor, "x", nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
}

TEST_F(Registry, TrailerWithoutProtectionLevelHasItsExactOctets) {
  HeapToken t(hex("aa bb"));
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_add_trailer(&minor, &t.b, 4), GSS_S_COMPLETE);
  // After the token come the OID with tag and length (8 octets), the number of protection levels
  // (00), two zero octets, the trailer's own size and the version 01. The size covers the whole
  // trailer, 8 + 6 = 14 or 0e. It stands at the end so that a reader can find the start of the
  // trailer by counting back from there.
  EXPECT_EQ(t.bytes(), hex("aa bb  06 06 2a 86 48 86 f7 12  00  00 00  00 0e  01"));
  ASSERT_EQ(gssp_validate_trailer(&minor, &t.b), GSS_S_COMPLETE);

  qxgss_OID pOid = nullptr;
  ASSERT_EQ(gssp_initmsg_to_oid(&minor, &t.b, &pOid), GSS_S_COMPLETE);
  EXPECT_EQ(pOid, &pMechInfo[4].MechOid);

  int index = -1, version = 0;
  // Starts as a non-null marker, so that the null result must be written by the call. The test
  // does not dereference it.
  qxgss_OID_set pQop = reinterpret_cast<qxgss_OID_set>(&minor);
  ASSERT_EQ(gssp_remove_trailer(&minor, &t.b, &index, &pQop, &version), GSS_S_COMPLETE);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(pQop, nullptr);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(t.bytes(), hex("aa bb"));
}

TEST_F(Registry, TrailerAloneIsAnEmptyToken) {
  // The buffer starts with a null value, so adding the trailer has to allocate and cannot count on
  // memory to extend.
  HeapToken t(Bytes{});
  ASSERT_EQ(gssp_add_trailer(nullptr, &t.b, 0), GSS_S_COMPLETE);
  Bytes oid = oidBytes(0);
  // The size octet is the OID length plus 2 for its tag and length, plus 6 for the fixed tail.
  EXPECT_EQ(t.bytes(), cat({Bytes{0x06, static_cast<std::uint8_t>(oid.size())}, oid,
                            Bytes{0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(oid.size() + 8), 0x01}}));
  ASSERT_EQ(gssp_validate_trailer(nullptr, &t.b), GSS_S_COMPLETE);
  int index = -1;
  // The protection-level and version outputs are optional and may be null.
  ASSERT_EQ(gssp_remove_trailer(nullptr, &t.b, &index, nullptr, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(t.b.length, 0u);
}

TEST_F(Registry, TrailerCarriesTheProtectionLevelOid) {
  HeapToken t(hex("01"));
  ASSERT_EQ(gssp_add_trailer(nullptr, &t.b, 1), GSS_S_COMPLETE);
  Bytes oid = oidBytes(1);
  // 2 octets of OID header, 5 for the protection level (46 03 2a 03 04) and 6 of fixed tail, added
  // to the OID itself.
  std::uint8_t total = static_cast<std::uint8_t>(oid.size() + 2 + 5 + 6);
  EXPECT_EQ(t.bytes(), cat({hex("01 06"), Bytes{static_cast<std::uint8_t>(oid.size())}, oid,
                            hex("46 03 2a 03 04  01  00 00  00"), Bytes{total}, hex("01")}));
  ASSERT_EQ(gssp_validate_trailer(nullptr, &t.b), GSS_S_COMPLETE);
  int index = -1;
  qxgss_OID_set pQop = nullptr;
  ASSERT_EQ(gssp_remove_trailer(nullptr, &t.b, &index, &pQop, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(index, 1);
  ASSERT_NE(pQop, nullptr);
  ASSERT_EQ(pQop->count, 1u);
  EXPECT_EQ(bytesOf(pQop->elements[0]), hex("2a 03 04"));
  // The returned set belongs to the caller, so it is released here and not by the fixture.
  gssp_release_oid_set(nullptr, &pQop);
  EXPECT_EQ(t.bytes(), hex("01"));
}

TEST_F(Registry, TrailerWithAnotherProtectionLevelIsRefused) {
  Bytes oid = oidBytes(1);
  // The 13 is 2 + 5 + 6, as in the trailer that the library writes for one protection level.
  std::uint8_t total = static_cast<std::uint8_t>(oid.size() + 13);
  HeapToken t(cat({Bytes{0x06, static_cast<std::uint8_t>(oid.size())}, oid, hex("46 03 2a 03 05 01 00 00 00"),
                   Bytes{total}, hex("01")}));
  ASSERT_EQ(gssp_validate_trailer(nullptr, &t.b), GSS_S_COMPLETE);
  OM_uint32 minor = 0;
  qxgss_OID_set pQop = nullptr;
  EXPECT_EQ(gssp_remove_trailer(&minor, &t.b, nullptr, &pQop, nullptr), GSS_S_BAD_QOP);
  EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_QOP);
  EXPECT_EQ(pQop, nullptr);
}

TEST_F(Registry, ProtectionLevelForAMechanismWithoutOneIsIgnored) {
  Bytes oid = oidBytes(0);
  std::uint8_t total = static_cast<std::uint8_t>(oid.size() + 13);
  HeapToken t(cat({hex("77"), Bytes{0x06, static_cast<std::uint8_t>(oid.size())}, oid,
                   hex("46 03 2a 03 05 01 00 00 00"), Bytes{total}, hex("01")}));
  qxgss_OID_set pQop = nullptr;
  int index = -1;
  ASSERT_EQ(gssp_remove_trailer(nullptr, &t.b, &index, &pQop, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(pQop, nullptr);
  EXPECT_EQ(t.bytes(), hex("77"));
}

TEST_F(Registry, TwoProtectionLevelsAreWrittenButNotAccepted) {
  HeapToken t(Bytes{});
  ASSERT_EQ(gssp_add_trailer(nullptr, &t.b, 5), GSS_S_COMPLETE);
  Bytes oid = oidBytes(5);
  // Two levels of 5 octets each, the OID header and the tail give 2 + 10 + 6 = 18 on top of the
  // OID, and the count octet is 02.
  EXPECT_EQ(t.bytes(), cat({Bytes{0x06, static_cast<std::uint8_t>(oid.size())}, oid,
                            hex("46 03 2a 03 04  46 03 2a 03 05  02 00 00 00"),
                            Bytes{static_cast<std::uint8_t>(oid.size() + 18)}, hex("01")}));
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_validate_trailer(&minor, &t.b), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_DEFECTIVE);
  int index = -1;
  EXPECT_EQ(gssp_remove_trailer(&minor, &t.b, &index, nullptr, nullptr), GSS_S_BAD_QOP);
  EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_QOP);
  // The mechanism is identified before the protection levels are judged, so index is filled in
  // although the call fails.
  EXPECT_EQ(index, 5);
}

TEST_F(Registry, DefectiveTrailersAreRefusedWithoutReadingPastTheToken) {
  // The six-octet OID with its tag and length is 8 octets, so a correct trailer without protection
  // level is 8 + 6 = 0e long. Most rows below start from that and spoil one thing.
  const Bytes six = hex("06 06 2a 86 48 86 f7 12");
  // In the what texts T is the size stated by the trailer, k the number of protection levels, n
  // the OID length and m the protection level's length. With k 1 the size must be n + m + 10: here
  // 6 + 3 + 10 = 19, or 13 in hex. The row with the extra aa states 14, which fits the token but
  // not that sum.
  struct Case {
    Bytes token;
    const char* what;
  } cases[] = {
      {cat({six, hex("00 00 00 00 0e 02")}), "version is not 1"},
      {cat({six, hex("02 00 00 00 0e 01")}), "k is 2"},
      {cat({six, hex("00 01 00 00 0e 01")}), "non-zero reserved octet"},
      {cat({six, hex("00 00 00 00 0f 01")}), "T longer than the token"},
      {cat({six, hex("00 00 00 00 00 01")}), "T of zero"},
      {cat({six, hex("00 00 00 00 07 01")}), "T shorter than any trailer"},
      {cat({hex("05 06 2a 86 48 86 f7 12"), hex("00 00 00 00 0e 01")}), "first octet not 06"},
      {cat({hex("06 c8 2a 86 48 86 f7 12"), hex("00 00 00 00 0e 01")}), "OID length past the trailer"},
      {cat({six, hex("46 03 2a 03 04 aa 01 00 00 00 14 01")}), "k 1, one octet longer than n + m + 10"},
      {cat({six, hex("47 03 2a 03 04 01 00 00 00 13 01")}), "k 1 without the 46 octet"},
      {cat({six, hex("46 09 2a 03 04 01 00 00 00 13 01")}), "k 1, identifier length past the trailer"},
      {hex("00 00 00 08 01"), "shorter than the fixed tail"},
      {hex("01"), "one octet"},
  };
  for (const Case& c : cases) {
    HeapToken t(c.token);
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_validate_trailer(&minor, &t.b), GSS_S_DEFECTIVE_TOKEN) << c.what;
    EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_DEFECTIVE) << c.what;
    // Removal and the look-up read only inside the token, whatever they decide.
    int index = -1;
    std::size_t nBefore = t.b.length;
    OM_uint32 major = gssp_remove_trailer(&minor, &t.b, &index, nullptr, nullptr);
    // Removal may accept some trailers that validation refuses, so the test does not demand a
    // failure. It requires that a refused token keeps its length.
    if (major != GSS_S_COMPLETE) {
      EXPECT_EQ(t.b.length, nBefore) << c.what;
    }
    // A fresh copy, because the removal above may have shortened t.
    HeapToken again(c.token);
    qxgss_OID pOid = nullptr;
    gssp_initmsg_to_oid(&minor, &again.b, &pOid);
  }
  HeapToken empty(Bytes{});
  OM_uint32 minor = 0;
  // An empty token is a defective one, while a null buffer pointer is a calling error with its own
  // minor code.
  EXPECT_EQ(gssp_validate_trailer(&minor, &empty.b), GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(gssp_validate_trailer(&minor, nullptr), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_BUFFER);
  EXPECT_EQ(gssp_remove_trailer(&minor, nullptr, nullptr, nullptr, nullptr), GSS_S_CALL_INACCESSIBLE_READ);
}

TEST_F(Registry, TrailerOfAnUnknownOrSwitchedOffMechanism) {
  HeapToken t(Bytes{});
  ASSERT_EQ(gssp_add_trailer(nullptr, &t.b, 2), GSS_S_COMPLETE);  // any index of the table
  ASSERT_EQ(gssp_validate_trailer(nullptr, &t.b), GSS_S_COMPLETE);
  OM_uint32 minor = 0;
  // Entry 3 is usable and has the same OID, but the first entry with the OID decides and that one
  // is switched off. Both removal and the first-token look-up follow this rule, unlike
  // gssp_mechoidstr_to_oid, which goes on to entry 3.
  EXPECT_EQ(gssp_remove_trailer(&minor, &t.b, nullptr, nullptr, nullptr), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_MECH);
  qxgss_OID pOid = nullptr;
  EXPECT_EQ(gssp_initmsg_to_oid(&minor, &t.b, &pOid), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_INITMSG_MECH);

  // Being switched off does not stop a trailer from being added, as index 2 showed; an index
  // outside the table does, and 6 is the first such value.
  EXPECT_EQ(gssp_add_trailer(&minor, &t.b, 6), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_INDEX);
  EXPECT_EQ(gssp_add_trailer(&minor, nullptr, 0), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_TRAILER_BUFFER);
}
