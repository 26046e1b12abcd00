// User-property records parsed into their fields (including records that
// lie about their lengths), the mechanism restriction, and the credential
// token against hand-worked octets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxgss/qxgss_ftn_table.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/qxgssutil_userprops.h"

#include "one_mech_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the number in host byte order, which is the order these records use.
void put16(Bytes& ab, std::uint16_t v) {
  unsigned char b[2];
  std::memcpy(b, &v, 2);
  ab.insert(ab.end(), b, b + 2);
}

// A text record: id, length (6 + text rounded up to 4), text length, text.
void textRecord(Bytes& ab, std::uint16_t id, const std::string& s) {
  // For "first", (6 + 5 + 3) / 4 * 4 gives 12, so one zero octet follows the text. The text length
  // field still says 5, which keeps the padding out of the parsed string.
  std::size_t len = (6 + s.size() + 3) / 4 * 4;
  put16(ab, id);
  put16(ab, static_cast<std::uint16_t>(len));
  put16(ab, static_cast<std::uint16_t>(s.size()));
  ab.insert(ab.end(), s.begin(), s.end());
  ab.resize(ab.size() + (len - 6 - s.size()), 0);
}

TEST(UserProperties, RecordsIntoFields) {
  Bytes ab;
  // Record 8 has a fixed layout: three 16-bit numbers and ten octets make up its stated length of
  // 16.
  put16(ab, 8);
  put16(ab, 16);
  put16(ab, 2);
  ab.insert(ab.end(), {1, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  textRecord(ab, 1, "first");
  textRecord(ab, 13, "a role");  // not a parsed field: skipped
  textRecord(ab, 9, "second");   // the later user name wins
  textRecord(ab, 14, "profile");
  textRecord(ab, 19, "svc");
  // Taken after the last record is added, since growing the vector can move its storage and leave
  // the pointer dangling.
  qxgss_buffer_desc buf{ab.size(), ab.data()};
  qxgss_user_properties_desc_struct props{};
  ASSERT_EQ(qxgss_INT_ParseUserProperties(&buf, nullptr, &props), QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(props.authorized, 1);
  EXPECT_EQ(props.authenticated, 1);
  EXPECT_EQ(props.mechpolicyapplied, 0);
  // "second" fills its 12-octet record exactly, with no zero octet after it, so the terminator
  // this comparison needs has to come from the parser.
  EXPECT_STREQ(props.username, "second");
  EXPECT_STREQ(props.profile, "profile");
  EXPECT_STREQ(props.service, "svc");
  // The result keeps a pointer to the caller's descriptor, which must therefore outlive it.
  EXPECT_EQ(props.user_properties, &buf);
  // The release function takes a list ended by a null pointer. It also clears the fields, as the
  // null user name afterwards shows.
  qxgss_user_properties_t apRecords[] = {&props, nullptr};
  qxgss_INT_FreeUserProperties(apRecords);
  EXPECT_EQ(props.username, nullptr);

  // A mechanism name no configured mechanism has ends the parse with the
  // look-up's status.
  Bytes abMech;
  textRecord(abMech, 15, "nosuch");
  qxgss_buffer_desc mech{abMech.size(), abMech.data()};
  qxgss_user_properties_desc_struct props2{};
  EXPECT_EQ(qxgss_INT_ParseUserProperties(&mech, nullptr, &props2), QXGSS_MINOR_MECH_OID);
  // The structure is released after a failed parse as well, because earlier records may already
  // have filled fields.
  qxgss_user_properties_t ap2[] = {&props2, nullptr};
  qxgss_INT_FreeUserProperties(ap2);
}

// A record with a bad length ends the parse quietly: the status is still success and the user name
// stays null. Callers therefore cannot tell such a buffer from one without a name by the status
// alone.
TEST(UserProperties, RecordsThatLieAboutTheirLengths) {
  struct Case {
    const char* pszWhat;
    Bytes ab;
  };
  Bytes abZero;  // a record of length 0 ends the walk before the name
  put16(abZero, 13);
  put16(abZero, 0);
  textRecord(abZero, 1, "unseen");
  Bytes abPast;  // a record longer than the buffer
  // The record claims 400 octets while the buffer holds 12.
  put16(abPast, 1);
  put16(abPast, 400);
  put16(abPast, 3);
  abPast.insert(abPast.end(), {'a', 'b', 'c', 0, 0, 0});
  Bytes abText;  // a text longer than its record
  // The record length of 8 is true, 6 for the header and 2 for the text, but the text length
  // claims 200.
  put16(abText, 1);
  put16(abText, 8);
  put16(abText, 200);
  abText.insert(abText.end(), {'a', 'b'});
  Bytes abShort = {1, 0};  // fewer than 4 octets
  const Case aCases[] = {{"length 0", abZero}, {"past the buffer", abPast}, {"text past the record", abText},
                         {"short header", abShort}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    qxgss_buffer_desc buf{c.ab.size(), const_cast<unsigned char*>(c.ab.data())};
    qxgss_user_properties_desc_struct props{};
    EXPECT_EQ(qxgss_INT_ParseUserProperties(&buf, nullptr, &props), QXGSS_MINOR_SUCCESS);
    EXPECT_EQ(props.username, nullptr);
  }
  // Missing arguments are an error, unlike malformed records.
  EXPECT_EQ(qxgss_INT_ParseUserProperties(nullptr, nullptr, nullptr), QXGSS_MINOR_INVALID_ARGUMENT);
}

TEST(UserProperties, MechanismRestriction) {
  qxgss_user_properties_desc_struct props{};
  // A writable array, since mechname is not a pointer to const. It lives on the stack, so these
  // properties must not go to qxgss_INT_FreeUserProperties.
  char achName[] = "qx2";
  props.mechname = achName;
  const char* const apszQx2[] = {"QX2", nullptr};
  const char* const apszLdap[] = {"ldap", nullptr};
  const char* const apszNone[] = {nullptr};
  // "qx2" matches "QX2", so case does not matter. A list that lacks the name restricts the
  // mechanism, but an empty list restricts nothing.
  EXPECT_EQ(qxgss_INT_IsMechanismRestricted(nullptr, &props, apszQx2), 0);
  EXPECT_EQ(qxgss_INT_IsMechanismRestricted(nullptr, &props, apszLdap), 1);
  EXPECT_EQ(qxgss_INT_IsMechanismRestricted(nullptr, &props, apszNone), 0);
}

// A mechanism whose QOP names are Low, Medium and High, 1 to 3.
OM_uint32 threeLevelQops(OM_uint32* pMinor, qxgss_OID, qxgss_buffer_t pText, qxgss_qop_t* pQop) {
  // The name is built from pointer and length, so the buffer needs no terminator. The comparison
  // is exact, and for an unknown name the output is left unwritten.
  const std::string s(static_cast<const char*>(pText->value), pText->length);
  const char* const apszNames[] = {"Low", "Medium", "High"};
  for (qxgss_qop_t i = 0; i < 3; ++i) {
    if (s == apszNames[i]) {
      *pQop = i + 1;
      if (pMinor != nullptr) *pMinor = QXGSS_MINOR_SUCCESS;
      return GSS_S_COMPLETE;
    }
  }
  return GSS_S_BAD_QOP;
}

// Connects the properties to the one installed mechanism and its function table, so that
// qxgss_INT_FillQOP resolves level names through threeLevelQops.
class PolicyFillers : public OneMechTest {
 protected:
  void SetUp() override {
    installMech(qxgss_OID_desc{3, m_abOid});
    m_table.ftn_gssp_qop_string_to_int = threeLevelQops;
    m_mech.pMechFtnTable = &m_table;
    m_props.mechoid = &m_mech.MechOid;
  }
  // A member, because the descriptor given to installMech holds a pointer to these octets and they
  // must last as long as the test.
  unsigned char m_abOid[3] = {0x2B, 0x06, 0x01};
  qxgss_ftn_table_struct m_table{};
  qxgss_user_properties_desc_struct m_props{};
};

TEST_F(PolicyFillers, QopFromTheConfidentialityListElseTheIntegrityList) {
  struct Case {
    const char* pszName;
    std::vector<const char*> conf, integ;
    // The level already in the policy, which acts as a floor. With 2, "Low" (1) is passed over in
    // both lists, while "Medium" (2) equals the floor and counts as found.
    qxgss_qop_t startQop;
    qxgss_qop_t qop;
    // conf_req_flag becomes 1 when the level came from the confidentiality list and stays 0 when
    // the integrity list supplied it. no_qop_found is 1 when neither list had a usable name.
    int conf_req_flag, no_qop_found;
  };
  const Case aCases[] = {
      {"highest confidentiality level wins", {"Low", "High", "Medium"}, {"Low"}, 0, 3, 1, 0},
      {"unknown confidentiality names fall to integrity", {"bogus", "Strong"}, {"High"}, 0, 3, 0, 0},
      {"empty lists change nothing", {}, {}, 0, 0, 0, 1},
      {"a level below the current one is not found", {"Low"}, {"Medium"}, 2, 2, 0, 0},
      {"nothing at or above the current level", {"Low"}, {"Low"}, 2, 2, 0, 1},
  };
  for (const Case& c : aCases) {
    // The lists are passed as null-terminated arrays, so each case is copied before the terminator
    // is added.
    std::vector<const char*> conf = c.conf, integ = c.integ;
    conf.push_back(nullptr);
    integ.push_back(nullptr);
    qxgss_policy_struct policy{c.startQop, 0, 1, 0, 0};
    qxgss_INT_FillQOP(&policy, &m_props, conf.data(), integ.data());
    EXPECT_EQ(policy.qop, c.qop) << c.pszName;
    EXPECT_EQ(policy.conf_req_flag, c.conf_req_flag) << c.pszName;
    EXPECT_EQ(policy.no_qop_found, c.no_qop_found) << c.pszName;
  }
}

TEST_F(PolicyFillers, OptionsAreMatchedWithoutRegardToCase) {
  const char* const apszBoth[] = {"HAS-POLICY", "other", "No-Direct-Connect", nullptr};
  qxgss_policy_struct policy{};
  qxgss_INT_FillOptions(&policy, &m_props, apszBoth);
  EXPECT_EQ(policy.has_policy, 1);
  EXPECT_EQ(policy.no_direct_connect, 1);
  // The whole name has to match: a known option followed by more text does not count.
  const char* const apszOther[] = {"has-policy-not", nullptr};
  qxgss_policy_struct untouched{};
  qxgss_INT_FillOptions(&untouched, &m_props, apszOther);
  // A null list is accepted and changes nothing. Both calls use the same policy, so the checks
  // below cover the two together.
  qxgss_INT_FillOptions(&untouched, &m_props, nullptr);
  EXPECT_EQ(untouched.has_policy, 0);
  EXPECT_EQ(untouched.no_direct_connect, 0);
}

class CredToken : public OneMechTest {
 protected:
  void SetUp() override { installMech(qxgss_OID_desc{3, m_abOid}); }
  unsigned char m_abOid[3] = {0x2B, 0x06, 0x01};
};

TEST_F(CredToken, HandWorkedOctetsBothWays) {
  // The inner length is 2 + 3 for the mechanism OID plus 2 + 2 for the credential, which is 9.
  // Adding the 2 octets of the inner header gives the outer length, 11 (0x0B).
  const Bytes abExpected = {0xE0, 0x0B, 0xE0, 0x09, 0xC0, 0x03, 0x2B, 0x06, 0x01, 0xC1, 0x02, 0xAB, 0xCD};
  unsigned char abCred[] = {0xAB, 0xCD};
  qxgss_buffer_desc cred{2, abCred};
  qxgss_buffer_desc token{};
  OM_uint32 minor = 0;
  ASSERT_EQ(qxgss_INT_EncodeMechCredToken(&minor, 0, &cred, nullptr, &token), GSS_S_COMPLETE);
  EXPECT_EQ(Bytes(static_cast<unsigned char*>(token.value), static_cast<unsigned char*>(token.value) + token.length),
            abExpected);
  // The encoder allocates the token, and the caller releases it with std::free. The same holds for
  // the decoded credential below.
  std::free(token.value);

  qxgss_buffer_desc in{abExpected.size(), const_cast<unsigned char*>(abExpected.data())};
  // Starts at a wrong index, so the 0 expected below proves that the decoder wrote it.
  int iMech = 7;
  // The length starts at 1 to show that the decoder resets it when the token carries no such part.
  qxgss_buffer_desc outCred{}, info{1, nullptr};
  ASSERT_EQ(qxgss_INT_DecodeQxgssCredToken(&minor, &in, &iMech, &outCred, &info), GSS_S_COMPLETE);
  EXPECT_EQ(iMech, 0);
  ASSERT_EQ(outCred.length, 2u);
  EXPECT_EQ(std::memcmp(outCred.value, abCred, 2), 0);
  EXPECT_EQ(info.length, 0u);
  std::free(outCred.value);

  // An unusable mechanism: index -1, still a success.
  m_mech.fUseMech = 0;
  ASSERT_EQ(qxgss_INT_DecodeQxgssCredToken(&minor, &in, &iMech, &outCred, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(iMech, -1);
  // The credential is handed over even when the mechanism index is -1, so it still has to be
  // released.
  std::free(outCred.value);

  // The outer list holds one entry of length 0, which gives a different minor status from an outer
  // list with no entries.
  const Bytes abInnerEmpty = {0xE0, 0x02, 0xE0, 0x00};
  qxgss_buffer_desc inner{abInnerEmpty.size(), const_cast<unsigned char*>(abInnerEmpty.data())};
  EXPECT_EQ(qxgss_INT_DecodeQxgssCredToken(&minor, &inner, &iMech, &outCred, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_CRED_TOKEN_EMPTY);
  const Bytes abOuterEmpty = {0xE0, 0x00};
  qxgss_buffer_desc outer{abOuterEmpty.size(), const_cast<unsigned char*>(abOuterEmpty.data())};
  EXPECT_EQ(qxgss_INT_DecodeQxgssCredToken(&minor, &outer, &iMech, &outCred, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_CRED_TOKEN_LIST_EMPTY);
  // Without a credential there is nothing to encode, so the call fails instead of producing an
  // empty token.
  EXPECT_EQ(qxgss_INT_EncodeMechCredToken(&minor, 0, nullptr, nullptr, &token), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_CRED_TOKEN_NULL);
}

}  // namespace
