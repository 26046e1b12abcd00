// User-property records written by the mechanisms. Expected bytes are
// written out by hand in the machine's byte order (little-endian here).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "one_mech_fixture.h"
#include "qvel/qvel_userprops.h"

// The 16-bit fields are compared as single bytes, for example 0x0C, 0x00 for 12. On a machine with
// the other byte order the build stops here, instead of the tests failing one by one.
static_assert(std::endian::native == std::endian::little, "the expected records are written little-endian");

namespace {

using Bytes = std::vector<std::uint8_t>;

// Statuses 0 to 29 move into the range, so 21 is looked for as 0xe3000115. A larger one such as
// 0xe10000cd would come back unchanged, which keeps the two kinds apart in the checks below.
OM_uint32 testMapper(std::int32_t s) {
  auto u = static_cast<OM_uint32>(s);
  return u <= 29 ? 0xe3000100u + u : u;
}

// A null value gives no bytes whatever the length says, so no range is built from a null pointer.
Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const std::uint8_t*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}

// ---- InsertItem ------------------------------------------------------------

struct InsertCase {
  int id;
  std::string text;
  // The room InsertItem is told it has. The real buffer is 80 bytes in each case, so writing past
  // this number shows up as a changed byte and not as a memory error.
  std::size_t rem;
  Bytes expected;  // 0xEE: the byte was left as it was
};

// A record is a 16-bit id, a 16-bit total length, a 16-bit text length and the text, with the
// total rounded up to a multiple of 4. Most ids reserve one byte for a terminator, id 5 does not:
// "ab" takes (2 + 6) = 8 bytes under id 5, but (2 + 7) rounded up = 12 under id 9.
TEST(InsertItem, WritesOneRecord) {
  const InsertCase cases[] = {
      // Terminator room: (3 + 7) rounded up to 4 = 12.
      {9, "abc", 64, {0x09, 0x00, 0x0C, 0x00, 0x03, 0x00, 'a', 'b', 'c', 0xEE, 0xEE, 0xEE}},
      // Without: (2 + 6) = 8.
      {5, "ab", 64, {0x05, 0x00, 0x08, 0x00, 0x02, 0x00, 'a', 'b'}},
      // (6 + 7) rounded up = 16.
      {9, "abcdef", 64,
       {0x09, 0x00, 0x10, 0x00, 0x06, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 0xEE, 0xEE, 0xEE, 0xEE}},
      // (1 + 7) = 8 exactly; (0 + 7) rounded up = 8.
      {10, "d", 64, {0x0A, 0x00, 0x08, 0x00, 0x01, 0x00, 'd', 0xEE}},
      {14, "", 64, {0x0E, 0x00, 0x08, 0x00, 0x00, 0x00, 0xEE, 0xEE}},
      {11, "ldap://h/cn=u", 64, {0x0B, 0x00, 0x14, 0x00, 0x0D, 0x00, 'l', 'd', 'a', 'p', ':', '/', '/', 'h', '/', 'c',
                                 'n', '=', 'u', 0xEE}},
      {12, "id", 64, {0x0C, 0x00, 0x0C, 0x00, 0x02, 0x00, 'i', 'd', 0xEE, 0xEE, 0xEE, 0xEE}},
      {13, "role", 64, {0x0D, 0x00, 0x0C, 0x00, 0x04, 0x00, 'r', 'o', 'l', 'e', 0xEE, 0xEE}},
      {19, "svc", 64, {0x13, 0x00, 0x0C, 0x00, 0x03, 0x00, 's', 'v', 'c', 0xEE, 0xEE, 0xEE}},
      // Attributes: 16 bytes, attribute length 1, authorised 1 for "yes".
      {8, "yes", 64, {0x08, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {8, "no", 64, {0x08, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      // Exactly enough room.
      {9, "abc", 12, {0x09, 0x00, 0x0C, 0x00, 0x03, 0x00, 'a', 'b', 'c', 0xEE, 0xEE, 0xEE}},
      // One byte short, or an id that is not written here: nothing.
      {9, "abc", 11, {}},
      {8, "yes", 15, {}},
      {7, "abc", 64, {}},
      {15, "abc", 64, {}},
      {16, "abc", 64, {}},
      {17, "abc", 64, {}},
  };
  for (const InsertCase& c : cases) {
    Bytes buf(80, 0xEE);
    // The return value is the total length of the record, which is also the distance to the next
    // one; 0 means that nothing was written.
    std::size_t n = InsertItem(buf.data(), c.id, c.text.c_str(), c.rem);
    SCOPED_TRACE(c.id);
    SCOPED_TRACE(c.text);
    ASSERT_EQ(n, c.expected.size());
    // The 0xEE bytes within a record show that the terminator and the padding are not written. A
    // caller that wants zeros there has to clear the buffer first.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), c.expected);
    // Nothing after the record may change, and for a refused item that means the whole buffer.
    for (std::size_t i = n; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
  }
}

TEST(InsertItem, TextsTooLongForTheLengthField) {
  // The buffer is larger than the greatest length a 16-bit field can hold, so a refusal below
  // comes from the length field and not from lack of room.
  Bytes buf(70000, 0);
  // Without terminator room: 65526 + 6 = 65532 still fits, 65527 + 6
  // rounds up to 65536 and does not.
  EXPECT_EQ(InsertItem(buf.data(), 5, std::string(65526, 'x').c_str(), buf.size()), 65532u);
  // Low byte first: 0xFFFC is the total of 65532, and 0xFFF6 below is the text length of 65526.
  EXPECT_EQ(buf[2], 0xFC);
  EXPECT_EQ(buf[3], 0xFF);
  EXPECT_EQ(buf[4], 0xF6);
  EXPECT_EQ(buf[5], 0xFF);
  EXPECT_EQ(InsertItem(buf.data(), 5, std::string(65527, 'x').c_str(), buf.size()), 0u);
  // With terminator room: 65525 + 7 = 65532 fits, 65526 + 7 does not.
  EXPECT_EQ(InsertItem(buf.data(), 9, std::string(65526, 'x').c_str(), buf.size()), 0u);
  EXPECT_EQ(InsertItem(buf.data(), 9, std::string(65525, 'x').c_str(), buf.size()), 65532u);
  // No buffer is answered with 0, like an item that does not fit.
  EXPECT_EQ(InsertItem(nullptr, 9, "a", 100), 0u);
}

// ---- A test-side reader for records whose layout the goldens fixed ---------

struct Record {
  int id;
  std::string text;  // text records; for id 8: authorised, authenticated bytes
  // Lets whole lists of records be compared in one expectation.
  bool operator==(const Record&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Record& r) { return os << r.id << ":" << r.text; }

// Goes from record to record by the total length, so the padding is skipped without being looked
// at. Use it only on blocks whose byte layout is not itself in question, as it takes the layout
// for granted.
std::vector<Record> records(const qxgss_buffer_desc& b) {
  std::vector<Record> out;
  const auto* p = static_cast<const std::uint8_t*>(b.value);
  for (std::size_t off = 0; off + 4 <= b.length;) {
    std::uint16_t id, len, n;
    std::memcpy(&id, p + off, 2);
    std::memcpy(&len, p + off + 2, 2);
    // A length below 4 would not get past the record's own header, and 0 would keep the loop in
    // place for good. After the reported failure the records read so far are returned.
    if (len < 4 || off + len > b.length) {
      ADD_FAILURE() << "bad record at " << off;
      break;
    }
    if (id == 8) {
      // The two bytes become digits, so authorised but not authenticated reads "10".
      out.push_back({8, std::string{char('0' + p[off + 6]), char('0' + p[off + 7])}});
    } else {
      // The text length at offset 4 leaves out terminator and padding, so the text compares equal
      // to the plain name.
      std::memcpy(&n, p + off + 4, 2);
      out.push_back({id, std::string(reinterpret_cast<const char*>(p + off + 6), n)});
    }
    off += len;
  }
  return out;
}

// ---- Authorization records -------------------------------------------------

// A list of C heap texts, as the directory search hands them over.
class NameList {
 public:
  // The texts come from strdup because the call under test may take entries out of the list, and
  // the destructor releases the rest with free. The closing null marks the end, so an empty list
  // is an array holding just that null and not a null pointer.
  explicit NameList(std::vector<std::string> names) {
    for (const auto& n : names) m_v.push_back(strdup(n.c_str()));
    m_v.push_back(nullptr);
  }
  // All slots are released, also those behind the first null. A call that moves entries forward
  // must therefore not leave an old pointer in a vacated slot, or the same text would be released
  // twice.
  ~NameList() {
    for (char* p : m_v) std::free(p);
  }
  // A copy would hold the same pointers, and both destructors would release them.
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  // Hands out the vector's own array, so entries removed by the call are also gone from what
  // remaining() sees.
  char** get() { return m_v.data(); }
  // Stops at the first null, as a reader of the C list would.
  std::vector<std::string> remaining() const {
    std::vector<std::string> r;
    for (char* p : m_v) {
      if (p == nullptr) break;
      r.push_back(p);
    }
    return r;
  }

 private:
  std::vector<char*> m_v;
};

// Starts each test from a search result that leads to an authorised user: the database name DB,
// two roles, one profile and an empty user list. A test changes only the field it is about.
class Authorizations : public testing::Test {
 protected:
  void SetUp() override {
    m_authz.ta_authorizeas = QXS_AUTHZ_DEFAULT;
    m_authz.ta_authtype = QXS_AUTHTYPE_LEGACY;
    // These fields point to string literals behind a const_cast, so nothing may write to them or
    // free them.
    m_authz.ta_service = const_cast<char*>("svc");
    m_authz.ta_ldapurl = const_cast<char*>("ldap://h/cn=u");
    m_authz.ta_databasename = const_cast<char*>("DB");
    m_authz.ta_roles = m_roles.get();
    m_authz.ta_profile = m_profiles.get();
    m_authz.ta_user = m_users.get();
  }
  void TearDown() override {
    OM_uint32 minor = 0;
    // Releases the block of the last successful call. A test that fills the block more than once
    // has to release the earlier one itself.
    gssp_release_buffer(&minor, &m_props);
  }
  // The identity "bob" and the domain "CORP" are fixed, and the service record is asked for unless
  // the caller passes 0.
  OM_uint32 fill(const char* desiredUser, const char* desiredProfile, int fillService = 1) {
    return qvel_fill_authorizations_f(testMapper, &m_minor, &m_props, "bob", "CORP", &m_authz, desiredUser,
                                      desiredProfile, fillService);
  }
  // A failed call must leave the props buffer empty, so that the caller has nothing to release.
  void expectFailure(OM_uint32 major, std::int32_t status) {
    EXPECT_EQ(major, GSS_S_FAILURE);
    EXPECT_EQ(m_minor, 0xe3000100u + static_cast<OM_uint32>(status));
    EXPECT_EQ(m_props.value, nullptr);
    EXPECT_EQ(m_props.length, 0u);
  }

  NameList m_roles{{"r1", "r2"}};
  NameList m_profiles{{"P1"}};
  NameList m_users{{}};
  qxs_authorizations_t m_authz{};
  qxgss_buffer_desc m_props{};
  OM_uint32 m_minor = 0;
};

// Fixes the order of the records and their padding byte for byte; later tests rely on it when they
// pick a record by index. Unlike in the InsertItem cases, the unused bytes must be zero. The
// identity under id 5 has (3 + 6) rounded up = 12 bytes, the same as with terminator room.
TEST_F(Authorizations, GoldenBlock) {
  ASSERT_EQ(fill(nullptr, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(m_minor, 0x21000064u);
  const Bytes expected = {
      0x09, 0x00, 0x0C, 0x00, 0x02, 0x00, 'D', 'B', 0x00, 0x00, 0x00, 0x00,             // user: the database name
      0x0A, 0x00, 0x0C, 0x00, 0x04, 0x00, 'C', 'O', 'R', 'P', 0x00, 0x00,               // domain
      0x08, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // authorised
      0x0E, 0x00, 0x0C, 0x00, 0x02, 0x00, 'P', '1', 0x00, 0x00, 0x00, 0x00,             // the one profile
      0x0D, 0x00, 0x0C, 0x00, 0x02, 0x00, 'r', '1', 0x00, 0x00, 0x00, 0x00,             // roles in order
      0x0D, 0x00, 0x0C, 0x00, 0x02, 0x00, 'r', '2', 0x00, 0x00, 0x00, 0x00,
      0x05, 0x00, 0x0C, 0x00, 0x03, 0x00, 'b', 'o', 'b', 0x00, 0x00, 0x00,              // identity, no room
      0x0C, 0x00, 0x0C, 0x00, 0x03, 0x00, 'b', 'o', 'b', 0x00, 0x00, 0x00,              // audit-trail id
      0x0B, 0x00, 0x14, 0x00, 0x0D, 0x00, 'l', 'd', 'a', 'p', ':', '/', '/', 'h', '/', 'c', 'n', '=', 'u', 0x00,
      0x13, 0x00, 0x0C, 0x00, 0x03, 0x00, 's', 'v', 'c', 0x00, 0x00, 0x00,              // service
  };
  EXPECT_EQ(bytesOf(m_props), expected);
}

// With no domain and no service asked for, records 10 and 19 are missing. Without authorisation,
// roles and profile are left out as well, although the lists are filled, and the authorised byte
// is 0.
TEST_F(Authorizations, NoServiceNoDomainNoRolesWhenNotAuthorized) {
  m_authz.ta_authorizeas = QXS_AUTHZ_NONE;
  ASSERT_EQ(qvel_fill_authorizations_f(testMapper, &m_minor, &m_props, "bob", nullptr, &m_authz, nullptr, nullptr, 0),
            GSS_S_COMPLETE);
  EXPECT_EQ(records(m_props), (std::vector<Record>{{9, "DB"}, {8, "00"}, {5, "bob"}, {12, "bob"}, {11, "ldap://h/cn=u"}}));
}

// P1 is in the profile list and is still refused: without authorisation any wish for a profile
// gives 21 and one for a user gives 23.
TEST_F(Authorizations, NotAuthorizedRefusesDesiredProfileAndUser) {
  m_authz.ta_authorizeas = QXS_AUTHZ_NONE;
  expectFailure(fill(nullptr, "P1"), 21);
  expectFailure(fill("u1", nullptr), 23);
}

TEST_F(Authorizations, ProfileChoice) {
  ASSERT_EQ(fill(nullptr, "p1"), GSS_S_COMPLETE);  // without regard to case; the list's spelling is written
  // Index 3 is the profile, after user, domain and attributes.
  EXPECT_EQ(records(m_props)[3], (Record{14, "P1"}));
  OM_uint32 minor = 0;
  // The next call is meant to fail and must leave the buffer empty, so the block from the first
  // call is released before it.
  gssp_release_buffer(&minor, &m_props);
  expectFailure(fill(nullptr, "P9"), 21);
  NameList two{{"P1", "P2"}};
  m_authz.ta_profile = two.get();
  // With two profiles and no wish there is no single choice, which is status 20; a wish that is
  // not in the list is 21.
  expectFailure(fill(nullptr, nullptr), 20);
  ASSERT_EQ(fill(nullptr, "P2"), GSS_S_COMPLETE);
  EXPECT_EQ(records(m_props)[3], (Record{14, "P2"}));
}

// A null list is not an error: the call succeeds and just leaves record 14 out.
TEST_F(Authorizations, NoProfileListWritesNoProfile) {
  m_authz.ta_profile = nullptr;
  ASSERT_EQ(fill(nullptr, nullptr), GSS_S_COMPLETE);
  for (const Record& r : records(m_props)) EXPECT_NE(r.id, 14);
}

TEST_F(Authorizations, UserChoice) {
  struct Case {
    std::vector<std::string> users;
    const char* desired;
    std::int32_t status;
    std::string recordUser;  // record 9
    std::string authorized;  // authorised byte, authenticated byte
    // The names expected in the list after the call, which can be fewer than before because the
    // call edits the list.
    std::vector<std::string> left;
  };
  // A single listed name is taken without a wish, two need one (22), and a wish outside the list
  // gives 23. Entries spelled "extuser" in any case are taken out of the list: with {"extuser",
  // "u1"} and no wish, "u1" is the only one left and is chosen. Wishing for extuser while it is
  // listed gives the database name and authorised 1, like an empty list. With a listed name in
  // record 9 the authorised byte is 0.
  const Case cases[] = {
      {{"u1"}, nullptr, 0, "u1", "00", {"u1"}},
      {{"u1", "u2"}, nullptr, 22, "", "", {"u1", "u2"}},
      {{"u1", "u2"}, "U2", 0, "u2", "00", {"u1", "u2"}},
      {{"u1"}, "x", 23, "", "", {"u1"}},
      {{"extuser", "u1"}, nullptr, 0, "u1", "00", {"u1"}},
      {{"ExtUser"}, "EXTUSER", 0, "DB", "10", {}},
      {{"extuser", "u1", "EXTUSER"}, "extuser", 0, "DB", "10", {"u1"}},
      {{"u1"}, "extuser", 23, "", "", {"u1"}},  // no extuser entry: an ordinary name
      {{}, nullptr, 0, "DB", "10", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired ? c.desired : "(none)");
    NameList users{c.users};
    // Has to be set in each round, as the list of the round before has been destroyed by then.
    m_authz.ta_user = users.get();
    OM_uint32 major = fill(c.desired, nullptr);
    if (c.status != 0) {
      expectFailure(major, c.status);
    } else {
      ASSERT_EQ(major, GSS_S_COMPLETE);
      std::vector<Record> r = records(m_props);
      EXPECT_EQ(r[0], (Record{9, c.recordUser}));
      EXPECT_EQ(r[2], (Record{8, c.authorized}));
    }
    // Checked after failures too, where the list keeps its entries.
    EXPECT_EQ(users.remaining(), c.left);
    OM_uint32 minor = 0;
    // The next round fills the same buffer, so the block of this one is released first.
    gssp_release_buffer(&minor, &m_props);
  }
}

// Only the type differs from the golden case: record 9 still has the database name, but the
// authorised byte goes from 1 to 0.
TEST_F(Authorizations, LightweightIsNeverAuthorized) {
  m_authz.ta_authtype = QXS_AUTHTYPE_LIGHTWEIGHT;
  ASSERT_EQ(fill(nullptr, nullptr), GSS_S_COMPLETE);
  std::vector<Record> r = records(m_props);
  EXPECT_EQ(r[0], (Record{9, "DB"}));
  EXPECT_EQ(r[2], (Record{8, "00"}));
}

// A missing result and a result without its directory URL give the same status, which lies outside
// the mapper's range.
TEST_F(Authorizations, MissingResultOrTextTooLong) {
  EXPECT_EQ(qvel_fill_authorizations_f(testMapper, &m_minor, &m_props, "bob", nullptr, nullptr, nullptr, nullptr, 0),
            GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe10000cdu);
  m_authz.ta_ldapurl = nullptr;
  EXPECT_EQ(fill(nullptr, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe10000cdu);
  // 70000 bytes of text do not fit a record's 16-bit length, so the whole call fails with 24 and
  // does not just skip this record. The string has to outlive the call, as the result only points
  // to it.
  std::string longUrl(70000, 'u');
  m_authz.ta_ldapurl = longUrl.data();
  expectFailure(fill(nullptr, nullptr), 24);
}

// ---- Mechanism records -----------------------------------------------------

class MechInfo : public OneMechTest {
 protected:
  // Makes the mechanism known under the OID in m_oid, with the name and the dotted form that
  // records 15 and 16 are expected to hold.
  void SetUp() override {
    m_mech.pszMechName = const_cast<char*>("QX2");
    m_mech.pszMechOidString = const_cast<char*>("1.2.3.4");
    installMech(qxgss_OID_desc{3, m_oid});
  }
  // The buffer is released while the mechanism is still installed, before the base class takes its
  // own setup down.
  void TearDown() override {
    OM_uint32 minor = 0;
    gssp_release_buffer(&minor, &m_new);
    OneMechTest::TearDown();
  }
  // The function takes the authenticated byte and the OID by address; both live on the stack here
  // for the length of the call.
  OM_uint32 fill(qxgss_buffer_t props, std::uint8_t authenticated = 1) {
    qxgss_OID_desc oid{3, m_oid};
    return qvel_fill_mechinfo_f(testMapper, &m_minor, props, &m_new, &authenticated, &oid);
  }
  std::uint8_t m_oid[3] = {0x2A, 0x03, 0x04};  // 1.2.3.4: 40 * 1 + 2, 3, 4
  qxgss_buffer_desc m_new{};
  OM_uint32 m_minor = 0;
};

// The three records that end each successful result, 12 + 16 + 12 = 40 bytes. Only an attributes
// record may stand before them.
const Bytes kMechRecords = {
    0x0F, 0x00, 0x0C, 0x00, 0x03, 0x00, 'Q', 'X', '2', 0x00, 0x00, 0x00,                    // name: (3 + 7) -> 12
    0x10, 0x00, 0x10, 0x00, 0x07, 0x00, '1', '.', '2', '.', '3', '.', '4', 0x00, 0x00, 0x00,  // (7 + 7) -> 16
    0x11, 0x00, 0x0C, 0x00, 0x03, 0x00, 0x2A, 0x03, 0x04, 0x00, 0x00, 0x00,                 // OID contents
};

TEST_F(MechInfo, WithoutPropsAnAttributesRecordComesFirst) {
  ASSERT_EQ(fill(nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(m_minor, 0x21000064u);
  // The attribute length is 2 here and not 1, as the authenticated byte at offset 7 now counts
  // next to the authorised byte at offset 6.
  Bytes expected = {0x08, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), kMechRecords.begin(), kMechRecords.end());
  EXPECT_EQ(bytesOf(m_new), expected);
  // Empty props count as none.
  OM_uint32 minor = 0;
  gssp_release_buffer(&minor, &m_new);
  qxgss_buffer_desc empty{};
  ASSERT_EQ(fill(&empty, 0), GSS_S_COMPLETE);
  // Offset 7 is the authenticated byte, the only one that differs when the caller passes 0.
  expected[7] = 0;
  EXPECT_EQ(bytesOf(m_new), expected);
}

// The attributes record already has room for the second byte, so the caller's block is changed
// where it is: the length goes from 1 to 2 and the byte at offset 7 of that record from 0 to 1,
// while the authorised byte stays. The new buffer then holds just the 40 bytes of mechanism
// records.
TEST_F(MechInfo, PropsWithAttributesAreMarkedInPlace) {
  Bytes props = {
      0x09, 0x00, 0x08, 0x00, 0x01, 0x00, 'u', 0x00,                                                  // user
      0x08, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // authorised
  };
  qxgss_buffer_desc b{props.size(), props.data()};
  ASSERT_EQ(fill(&b), GSS_S_COMPLETE);
  EXPECT_EQ(bytesOf(m_new), kMechRecords);
  const Bytes marked = {
      0x09, 0x00, 0x08, 0x00, 0x01, 0x00, 'u', 0x00,
      0x08, 0x00, 0x10, 0x00, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(props, marked);
}

// With no record of id 8 to mark, the new buffer starts with one of its own, which gives 16 + 40 =
// 56 bytes, and the caller's block stays as it was.
TEST_F(MechInfo, PropsWithoutAttributesGetANewOne) {
  Bytes props = {0x09, 0x00, 0x08, 0x00, 0x01, 0x00, 'u', 0x00};
  const Bytes before = props;
  qxgss_buffer_desc b{props.size(), props.data()};
  ASSERT_EQ(fill(&b), GSS_S_COMPLETE);
  EXPECT_EQ(props, before);
  EXPECT_EQ(bytesOf(m_new).size(), 16 + kMechRecords.size());
}

// The whole block has to be checked before anything in it is marked, which the last case tests. In
// the other byte order the length bytes 0x00, 0x08 read as 2048, far past the 8 bytes given.
TEST_F(MechInfo, RecordsThatCannotBeReadAreReported) {
  const Bytes bad[] = {
      {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},                    // length 0
      {0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},                    // shorter than its header
      {0x09, 0x00, 0x0C, 0x00, 0x01, 0x00, 'u', 0x00},                     // runs past the end
      {0x00, 0x09, 0x00, 0x08, 0x00, 0x01, 'u', 0x00},                     // the other byte order
      {0x08, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00},                    // attributes cut short
      {0x09, 0x00, 0x08, 0x00, 0x01, 0x00, 'u', 0x00, 0x08, 0x00},         // bytes left over
      // A good attributes record before a bad one is not changed either.
      {0x08, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x09, 0x00, 0x00, 0x01},
  };
  for (const Bytes& in : bad) {
    // The call may write into the block, so it works on a copy that can be compared with the
    // original afterwards.
    Bytes props = in;
    qxgss_buffer_desc b{props.size(), props.data()};
    EXPECT_EQ(fill(&b), GSS_S_FAILURE);
    EXPECT_EQ(m_minor, 0xe3000107u);
    EXPECT_EQ(props, in);
    EXPECT_EQ(m_new.value, nullptr);
    EXPECT_EQ(m_new.length, 0u);
  }
}

// The output buffer, the authenticated byte and the OID are all required; only the props may be
// null.
TEST_F(MechInfo, MissingArgumentsAndUnknownMechanism) {
  std::uint8_t yes = 1;
  qxgss_OID_desc oid{3, m_oid};
  EXPECT_EQ(qvel_fill_mechinfo_f(testMapper, &m_minor, nullptr, nullptr, &yes, &oid), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe3000107u);
  EXPECT_EQ(qvel_fill_mechinfo_f(testMapper, &m_minor, nullptr, &m_new, nullptr, &oid), GSS_S_FAILURE);
  EXPECT_EQ(qvel_fill_mechinfo_f(testMapper, &m_minor, nullptr, &m_new, &yes, nullptr), GSS_S_FAILURE);
  std::uint8_t other[3] = {0x2A, 0x03, 0x05};
  qxgss_OID_desc unknown{3, other};
  EXPECT_EQ(qvel_fill_mechinfo_f(testMapper, &m_minor, nullptr, &m_new, &yes, &unknown), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe100007cu);  // the name look-up's own status
  EXPECT_EQ(m_new.value, nullptr);
}

}  // namespace
