// Mechanism property records: the record counts of the compiled-in
// mechanisms, the vocabulary both ways, the classification of texts into
// records (by hand-worked bytes), look-ups by id and by walking, hostile
// caller buffers, and the walk over a mechanism's other elements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxgss/gsspprops.h"
#include "qxgss/qxgssutil_text.h"
#include "qxgss_config_fixture.h"

namespace {

using qxgss_test::BuiltinMechTable;
using Bytes = std::vector<unsigned char>;

// Host-order record fields, written by hand for the expected bytes.
void put16(Bytes& ab, std::uint16_t v) {
  unsigned char b[2];
  std::memcpy(b, &v, 2);
  ab.insert(ab.end(), b, b + 2);
}
void put32(Bytes& ab, std::uint32_t v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);
  ab.insert(ab.end(), b, b + 4);
}
// Builds a 12-byte record: id (2 bytes), record length (2), type (4), value (4). The type is a
// parameter, so the same layout also serves type 3 and deliberately unknown types.
Bytes intRecord(std::uint16_t id, std::uint32_t uType, std::uint32_t v) {
  Bytes ab;
  put16(ab, id);
  put16(ab, 12);
  put32(ab, uType);
  put32(ab, v);
  return ab;
}
// A string record has a 10-byte head, the last two bytes of which hold the text length, followed
// by the text without a terminator. cbRecord is passed in rather than computed, so each expected
// size is worked out by the test itself.
Bytes stringRecord(std::uint16_t id, const std::string& s, std::uint16_t cbRecord) {
  Bytes ab;
  put16(ab, id);
  put16(ab, cbRecord);
  put32(ab, 2);
  put16(ab, static_cast<std::uint16_t>(s.size()));
  ab.insert(ab.end(), s.begin(), s.end());
  // Zero-fills from the end of the text up to the record length; "abc" ends at 10 + 3 = 13 and
  // gets three zero bytes to reach 16.
  ab.resize(cbRecord, 0);
  return ab;
}

Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return Bytes(p, p + b.length);
}

int countRecords(const qxgss_buffer_desc& buf) {
  // A null context starts the walk at the first record; each successful call moves it on, so it
  // must not be reset inside the loop.
  const void* pCtx = nullptr;
  int n = 0;
  OM_uint32 minor = 0;
  // Reaching the end still returns GSS_S_COMPLETE, and only the minor code changes. Testing the
  // major code alone would never end the loop.
  while (gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pCtx, nullptr, nullptr, nullptr) ==
             GSS_S_COMPLETE &&
         minor == QXGSS_MINOR_SUCCESS) {
    ++n;
  }
  // The loop also stops on a damaged record, so this check separates a true end from a walk that
  // broke off early and gave a low count.
  EXPECT_EQ(minor, QXGSS_MINOR_ELEMENT_ID);
  return n;
}

TEST(PropertyRecords, BuiltinMechanismsHaveTheirRecordCounts) {
  BuiltinMechTable t;
  // Indexed like the mechanism table: entry i is the record count of t.mech(i), and also its
  // number of property attributes.
  const int anExpected[] = {26, 55, 41, 17, 36};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(qxgss_test::kMechOidText[i]);
    EXPECT_EQ(countRecords(t.mech(i).MechPropBuffer), anExpected[i]);
    // Every attribute of the mechanism's properties is in the vocabulary.
    int iProps = -1, n = 0;
    NameValueList_t* pNvl = nullptr;
    QcfgGetChildElement_r(t.handle(), t.mech(i).MechElementId, "MechanismProperties", &iProps);
    ASSERT_EQ(QcfgEnumAttributes_r(t.handle(), iProps, &n, &pNvl), 0);
    // An attribute whose name is outside the vocabulary makes no record, so equal attribute and
    // record counts show that none was dropped.
    EXPECT_EQ(n, anExpected[i]);
    std::free(pNvl);
  }
  // A few values by id: QX2's rank, KRB5's ignoring of QOPs, the LDAP
  // random device as a string.
  qxgss_OID_desc qx2 = qxgss_test::oidOf(qxgss_oid::kQx2);
  qxgss_OID_desc krb5 = qxgss_test::oidOf(qxgss_oid::kKrb5);
  qxgss_OID_desc ldap = qxgss_test::oidOf(qxgss_oid::kLdap);
  OM_uint32 minor = 0;
  std::int32_t iRank = 0;
  EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, &qx2, QXGSS_PROP_MECHANISM_RANK, &iRank), GSS_S_COMPLETE);
  EXPECT_EQ(iRank, 20);
  std::uint32_t fIgnores = 0;
  EXPECT_EQ(gssp_inquire_one_mech_property_boolean(&minor, &krb5, QXGSS_PROP_MECHANISM_IGNORES_QOP, &fIgnores),
            GSS_S_COMPLETE);
  EXPECT_EQ(fIgnores, 1u);
  qxgss_data_mech_prop_t* pRec = nullptr;
  // This look-up returns a whole record, head included, in memory that the caller frees.
  ASSERT_EQ(gssp_inquire_one_mech_property_by_name(&minor, &ldap, "ldapclientrandomdevice", &pRec), GSS_S_COMPLETE);
  // The record's own length field gives the number of bytes to compare. Here it is 10 + 12
  // characters = 22, rounded up to 24, so the two padding bytes are checked as well.
  Bytes abRec(reinterpret_cast<unsigned char*>(pRec), reinterpret_cast<unsigned char*>(pRec) + pRec->qxgss_Length);
  EXPECT_EQ(abRec, stringRecord(40, "/dev/urandom", 24));
  std::free(pRec);

  // Wrong type, missing id, unknown mechanism, no out pointer.
  EXPECT_EQ(gssp_inquire_one_mech_property_boolean(&minor, &qx2, QXGSS_PROP_MECHANISM_RANK, &fIgnores), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_PROPERTY);
  // Id 59 has no record in this mechanism. The minor code differs from the wrong-type case above,
  // so callers can tell the two apart.
  EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, &qx2, 59, &iRank), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_PROPERTY_MISSING);
  qxgss_OID_desc other{3, const_cast<char*>("\x2a\x03\x04")};
  EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, &other, 17, &iRank), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_PROPERTY);
  EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, &qx2, 17, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);

  // A copy of the whole buffer belongs to the caller.
  qxgss_buffer_desc copy{};
  ASSERT_EQ(gssp_inquire_properties_for_mech(&minor, &qx2, &copy), GSS_S_COMPLETE);
  EXPECT_EQ(bytesOf(copy), bytesOf(t.mech(0).MechPropBuffer));
  std::free(copy.value);
}

TEST(PropertyRecords, EveryNameMapsToItsIdAndBack) {
  BuiltinMechTable t;
  const NameValueData_t& nvl = LegalInfo.MechPropTypeNVL;
  ASSERT_EQ(nvl.Count, 77);
  OM_uint32 minor = 0;
  for (int i = 0; i < nvl.Count; ++i) {
    SCOPED_TRACE(nvl.pPtr[i].pszName);
    // Starts outside every valid range, so a call that reports success without storing an id is
    // caught.
    int id = -1;
    ASSERT_EQ(gssp_inquire_property_id(&minor, nvl.pPtr[i].pszName, &id), GSS_S_COMPLETE);
    EXPECT_EQ(id, std::atoi(nvl.pPtr[i].pszValue));
    // The three ranges span 67 + 4 + 17 = 88 ids for 77 names, so at least 11 ids have no name.
    EXPECT_TRUE((id >= 1 && id <= 67) || (id >= 100 && id <= 103) || (id >= 110 && id <= 126));
    const char* pszName = nullptr;
    ASSERT_EQ(gssp_inquire_property_name(&minor, id, &pszName), GSS_S_COMPLETE);
    EXPECT_STREQ(pszName, nvl.pPtr[i].pszName);
  }
  int id = 0;
  EXPECT_EQ(gssp_inquire_property_id(&minor, "VERIFYDHKEY", &id), GSS_S_COMPLETE);
  EXPECT_EQ(id, 27);
  EXPECT_EQ(gssp_inquire_property_id(&minor, "NoSuchProperty", &id), GSS_S_FAILURE);
  // An id without a name, such as 5, still returns GSS_S_COMPLETE and leaves the output alone.
  // Callers must preset the pointer to notice this.
  const char* pszName = "unchanged";
  EXPECT_EQ(gssp_inquire_property_name(&minor, 5, &pszName), GSS_S_COMPLETE);
  EXPECT_STREQ(pszName, "unchanged");
}

TEST(PropertyRecords, NumericTestAndInt32Range) {
  // The two expectations are separate: fNumeric is about the form of the text, fInt32 about
  // whether its value also fits a signed 32-bit integer.
  struct Case {
    const char* psz;
    int fNumeric;
    bool fInt32;
  };
  // The form allows one optional sign and one to ten digits: "-2147483648" passes with ten digits
  // after its sign, while "12345678901" fails with eleven. "2147483648" has the right form but is
  // one above the largest 32-bit value, so only the range test rejects it.
  const Case aCases[] = {
      {"0", 1, true},           {"-12", 1, true},          {"+7", 1, true},
      {"0000000001", 1, true},  {"2147483647", 1, true},   {"-2147483648", 1, true},
      {"2147483648", 1, false}, {"9999999999", 1, false},  {"-2147483649", 1, false},
      {"12345678901", 0, false}, {"", 0, false},           {"-", 0, false},
      {"1.5", 0, false},        {" 1", 0, false},          {"1a", 0, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psz);
    EXPECT_EQ(qxgss_INT_TestNumeric(c.psz), c.fNumeric);
    // The null output pointer makes this a pure range check, with no value stored.
    EXPECT_EQ(qxgss_INT_ParseInt32(c.psz, nullptr), c.fInt32);
  }
  EXPECT_EQ(qxgss_INT_qx_strcmp("Yes", "yES"), 0);
  EXPECT_LT(qxgss_INT_qx_strcmp("abc", "abd"), 0);
  // When one text is a prefix of the other, the shorter sorts first.
  EXPECT_GT(qxgss_INT_qx_strcmp("abc", "ab"), 0);
  EXPECT_EQ(qxgss_INT_RoundUpBufferSize(13, 4), 16u);
  EXPECT_EQ(qxgss_INT_RoundUpBufferSize(12, 4), 12u);
}

class PropsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image path is joined to the directory macro at compile time, so CVT_TEST_IMAGES must be
    // a string literal.
    m_h = QcfgOpenFile(CVT_TEST_IMAGES "/props_config.bin", QCFG_OPEN_NONE);
    ASSERT_NE(m_h, nullptr);
  }
  void TearDown() override { QcfgCloseFile(m_h); }
  // Leaves the minor code in m_minor for the test to read before its next build. After a success
  // with records, the test must free out.value.
  OM_uint32 build(const char* pszOid, qxgss_buffer_desc& out) {
    return gssp_get_properties_for_mech(&m_minor, m_h, pszOid, &out);
  }
  qcfg_handle_t m_h = nullptr;
  OM_uint32 m_minor = 0;
};

TEST_F(PropsConfig, RecordsAreSizedExactly) {
  // A 3-byte text needs a 16-byte record: built, not refused.
  qxgss_buffer_desc out{};
  ASSERT_EQ(build("1.2.3.1", out), GSS_S_COMPLETE);
  EXPECT_EQ(m_minor, QXGSS_MINOR_SUCCESS);
  // The 13 bytes in use are rounded up to a multiple of 4, which gives 16.
  EXPECT_EQ(bytesOf(out), stringRecord(17, "abc", 16));
  std::free(out.value);

  ASSERT_EQ(build("1.2.3.2", out), GSS_S_COMPLETE);
  EXPECT_EQ(bytesOf(out), intRecord(17, 3, 1));
  std::free(out.value);

  // Attributes sorted by name: CredentialUsage (a ten-digit number past the
  // 32-bit range stays a string), DelegateCredentials, MechanismRank; the
  // name outside the vocabulary makes no record.
  ASSERT_EQ(build("1.2.3.3", out), GSS_S_COMPLETE);
  // Ten digits pass the numeric form but exceed 2147483647, so the text is kept. The head and ten
  // characters fill 20 bytes with no padding.
  Bytes abExpected = stringRecord(26, "9999999999", 20);
  // The cast keeps the two's complement bits of -12, 0xFFFFFFF4, which is how a negative integer
  // is stored.
  Bytes ab2 = intRecord(18, 1, static_cast<std::uint32_t>(-12));
  Bytes ab3 = intRecord(17, 1, 7);
  abExpected.insert(abExpected.end(), ab2.begin(), ab2.end());
  abExpected.insert(abExpected.end(), ab3.begin(), ab3.end());
  // The records lie back to back, 20 + 12 + 12 = 44 bytes. Their order follows the attribute
  // names, so the ids run 26, 18, 17, and readers can't rely on ascending ids.
  EXPECT_EQ(bytesOf(out), abExpected);
  std::free(out.value);

  EXPECT_EQ(build("1.2.3.4", out), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, QXGSS_MINOR_CFG_MECH_PROPS);
  ASSERT_EQ(build("1.2.3.5", out), GSS_S_COMPLETE);
  // No records is a success with a null, zero-length buffer, unlike the failure for an OID that is
  // not configured.
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(build("1.2.3.9", out), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, QXGSS_MINOR_BAD_MECH_INDEX);
  EXPECT_EQ(gssp_get_properties_for_mech(&m_minor, nullptr, "1.2.3.1", &out),
            GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE);
  EXPECT_EQ(m_minor, QXGSS_MINOR_NO_CONFIG_HANDLE);
  EXPECT_EQ(gssp_get_properties_for_mech(&m_minor, m_h, "1.2.3.1", nullptr),
            GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE);
}

TEST(PropertyRecords, ClassificationOfTexts) {
  BuiltinMechTable t;
  // Through the builtin QX2 buffer: yes/no booleans, numbers, strings.
  qxgss_buffer_desc& buf = t.mech(0).MechPropBuffer;
  OM_uint32 minor = 0;
  std::uint32_t uType = 0;
  gssp_data_value_t v{};
  ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 26, &uType, &v), GSS_S_COMPLETE);
  EXPECT_EQ(uType, QXGSS_PROP_TYPE_INT);  // "0" is an integer, not a boolean
  EXPECT_EQ(v.Int, 0);
  ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 16, &uType, &v), GSS_S_COMPLETE);
  EXPECT_EQ(uType, QXGSS_PROP_TYPE_BOOLEAN);
  EXPECT_EQ(v.Boolean, 1u);
  ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 24, &uType, &v), GSS_S_COMPLETE);
  EXPECT_EQ(uType, QXGSS_PROP_TYPE_STRING);  // the empty text
  // An empty text comes back as an allocated empty string, not as null, so it has to be freed like
  // any other.
  EXPECT_STREQ(v.String, "");
  // v is reused for the next look-up, so the text must be freed before its pointer is overwritten.
  std::free(v.String);
  ASSERT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 100, &uType, &v), GSS_S_COMPLETE);
  EXPECT_EQ(std::strlen(v.String), 160u);
  std::free(v.String);
  // At buffer level a missing id gives QXGSS_MINOR_ELEMENT_ID, where the look-up by mechanism
  // reports QXGSS_MINOR_PROPERTY_MISSING.
  EXPECT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 59, &uType, &v), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_ELEMENT_ID);
}

// Caller buffers that lie: every one is refused without reading past it.
TEST(PropertyRecords, HostileCallerBuffers) {
  struct Case {
    const char* pszWhat;
    Bytes ab;
    OM_uint32 minor;
  };
  Bytes abZero = intRecord(5, 1, 0);
  // Bytes 2 and 3 hold the record length. A walk that trusted a zero here would stay on the same
  // record for ever.
  abZero[2] = abZero[3] = 0;  // length 0
  Bytes abShort = intRecord(5, 1, 0);
  abShort.resize(8);
  Bytes abLong = intRecord(5, 1, 0);
  // The record claims at least 16 bytes in a 12-byte buffer. Read in the other byte order the
  // field is 4096, so the case holds on either kind of host.
  abLong[2] = 16;
  abLong[3] = 0;
  Bytes abType = intRecord(5, 7, 0);
  // 10 + 6 = 16, so the record is exactly full before its text length at bytes 8 and 9 is changed.
  Bytes abText = stringRecord(5, "abcdef", 16);
  abText[8] = 200;  // text length past its record
  abText[9] = 0;
  const Case aCases[] = {
      {"length 0", abZero, QXGSS_MINOR_PROPERTY_MISSING},
      {"cut short", abShort, QXGSS_MINOR_PROPERTY_MISSING},
      {"length past the buffer", abLong, QXGSS_MINOR_PROPERTY_MISSING},
      {"unknown type", abType, QXGSS_MINOR_PROP_BAD_TYPE},
      {"text past its record", abText, QXGSS_MINOR_PROPERTY_MISSING},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    Bytes ab = c.ab;
    qxgss_buffer_desc buf{ab.size(), ab.data()};
    OM_uint32 minor = 0;
    gssp_data_value_t v{};
    // The search is for id 6 while the only record has id 5, so the faulty record must be rejected
    // while it is being passed over, not just when it matches.
    EXPECT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &buf, 6, nullptr, &v), GSS_S_FAILURE);
    EXPECT_EQ(minor, c.minor);
    const void* pCtx = nullptr;
    EXPECT_EQ(gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pCtx, nullptr, nullptr, &v), GSS_S_FAILURE);
  }
  OM_uint32 minor = 0;
  gssp_data_value_t v{};
  qxgss_buffer_desc empty{0, nullptr};
  EXPECT_EQ(gssp_inquire_one_mech_property_from_buffer(&minor, &empty, 1, nullptr, &v), GSS_S_CALL_INACCESSIBLE_READ);

  // Three good records: three steps, then the end.
  Bytes ab = intRecord(1, 3, 1);
  Bytes ab2 = stringRecord(2, "xyz", 16);
  Bytes ab3 = intRecord(3, 1, 42);
  ab.insert(ab.end(), ab2.begin(), ab2.end());
  ab.insert(ab.end(), ab3.begin(), ab3.end());
  // The buffer holds 12 + 16 + 12 = 40 bytes, covering all three record types.
  qxgss_buffer_desc buf{ab.size(), ab.data()};
  const void* pCtx = nullptr;
  int aIds[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::uint32_t uType = 0;
    ASSERT_EQ(gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pCtx, &aIds[i], &uType, &v), GSS_S_COMPLETE);
    EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
    // Only string values are allocated, so the type decides whether there is something to free.
    if (uType == QXGSS_PROP_TYPE_STRING) {
      EXPECT_STREQ(v.String, "xyz");
      std::free(v.String);
    }
  }
  EXPECT_EQ(aIds[0], 1);
  EXPECT_EQ(aIds[2], 3);
  const void* pLast = pCtx;
  EXPECT_EQ(gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pCtx, nullptr, nullptr, nullptr),
            GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXGSS_MINOR_ELEMENT_ID);
  // The end leaves the context on the last record, so asking again would report the end again.
  EXPECT_EQ(pCtx, pLast);
  // A context four bytes beyond the end does not belong to this buffer and gets a failure, not the
  // end-of-walk answer.
  const void* pOutside = ab.data() + ab.size() + 4;
  EXPECT_EQ(gssp_inquire_next_mech_property_from_buffer(&minor, &buf, &pOutside, nullptr, nullptr, nullptr),
            GSS_S_FAILURE);
}

TEST(PropertyRecords, WalksOverOtherElements) {
  BuiltinMechTable t;
  struct Seen {
    std::vector<std::string> aNames;
    std::string path;
  } seen;
  // The lambda captures nothing, so it can be passed as a plain function pointer; its state
  // travels through pv. Names and values are copied into strings and do not depend on the walk's
  // memory afterwards.
  auto cb = [](void* pv, const char* pszName, int n, gssp_attribute_t* pAttrs) {
    auto* s = static_cast<Seen*>(pv);
    s->aNames.push_back(pszName);
    if (n == 1) s->path = pAttrs[0].AttributeValue;
  };
  OM_uint32 minor = 0;
  qxgss_OID_desc krb5 = qxgss_test::oidOf(qxgss_oid::kKrb5);
  ASSERT_EQ(gssp_inquire_elements_for_mech(&minor, &krb5, &seen, cb), GSS_S_COMPLETE);
  EXPECT_EQ(seen.aNames, std::vector<std::string>{"RequiredLibrary"});
  EXPECT_EQ(seen.path, "libgssapi_krb5.so.2");
  seen.aNames.clear();
  qxgss_OID_desc qx2 = qxgss_test::oidOf(qxgss_oid::kQx2);
  ASSERT_EQ(gssp_inquire_elements_for_mech(&minor, &qx2, &seen, cb), GSS_S_COMPLETE);
  // This mechanism does have a MechanismProperties element, so an empty list also shows that the
  // walk leaves that element out.
  EXPECT_TRUE(seen.aNames.empty());

  // A multilevel callback stops the walk with its own status.
  qxgss_OID_desc nego = qxgss_test::oidOf(qxgss_oid::kQxnego);
  int nCalls = 0;
  // The explicit return type matches the status the callback must give. GSS_S_BAD_NAME serves as a
  // recognisable value that has to come back unchanged from the walk.
  auto stop = [](OM_uint32*, void* pv, const char*, int, int, gssp_attribute_t*) -> OM_uint32 {
    ++*static_cast<int*>(pv);
    return GSS_S_BAD_NAME;
  };
  EXPECT_EQ(gssp_inquire_multilevel_elements_for_mech(&minor, &nego, &nCalls, stop), GSS_S_BAD_NAME);
  EXPECT_EQ(nCalls, 1);
  EXPECT_EQ(gssp_inquire_elements_for_mech(&minor, &qx2, &seen, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
}

}  // namespace
