// The generic layer's repackaging of mechanism-allocated objects, the
// legacy QOP look-up, the credential-token decoder as the generic layer
// offers it, and random bytes through the public interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "algapi/algapi.h"
#include "one_mech_fixture.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss.h"
#include "qxgss/qxgss_ftn_table.h"

namespace {

// Exercises the generic layer against a single fake mechanism, whose function table the fixture
// Extras owns and installs under this OID. The tests fill in the release slots they need, and
// those slots count their calls in the shared g_log and fail on request. This shows whether the
// library copied an object, released the original or left it alone. SetUp resets the log, so no
// test sees the counts of another. The random tests at the end use neither the fixture nor the
// log.
std::uint8_t g_oidBytes[3] = {0x2A, 0x03, 0x04};

// A mechanism whose release slots record their calls and can be made to
// fail.
struct ReleaseLog {
  int buffers = 0;
  int sets = 0;
  // While set, a slot still counts the call but frees nothing, so the object remains the caller's.
  bool fail = false;
};
// Global because the slots are plain function pointers and have no argument through which a test
// could hand them its state.
ReleaseLog g_log;

// Frees with std::free, which matches the malloc in mechBuffer and also accepts the null value of
// an empty buffer.
OM_uint32 mechReleaseBuffer(OM_uint32* pMinor, qxgss_buffer_t pBuffer) {
  ++g_log.buffers;
  if (g_log.fail) {
    *pMinor = 0xe3000777u;
    return GSS_S_FAILURE;
  }
  std::free(pBuffer->value);
  pBuffer->value = nullptr;
  pBuffer->length = 0;
  *pMinor = 0x23000190u;
  return GSS_S_COMPLETE;
}

// The sets in these tests come from the library's own gssp_create_empty_oid_set, so they go back
// through the library's release call.
OM_uint32 mechReleaseOidSet(OM_uint32* pMinor, qxgss_OID_set* ppSet) {
  ++g_log.sets;
  if (g_log.fail) {
    *pMinor = 0xe3000778u;
    return GSS_S_FAILURE;
  }
  return gssp_release_oid_set(pMinor, ppSet);
}

class Extras : public OneMechTest {
 protected:
  void SetUp() override {
    g_log = {};
    m_table.gssp_version = 1;
    m_mech.pMechFtnTable = &m_table;
    installMech(qxgss_OID_desc{3, g_oidBytes});
  }
  // Zeroed, so each slot is null until a test assigns it. Tests assign slots after installMech,
  // which works because m_mech holds a pointer to this table.
  qxgss_ftn_table_struct m_table{};
  OM_uint32 m_minor = 0;
};

// Plays the mechanism's allocation. The length leaves out the terminating zero, and the memory
// must be freed once, by the release slot or by the test itself.
qxgss_buffer_desc mechBuffer(const char* text) {
  std::size_t n = std::strlen(text);
  void* p = std::malloc(n);
  std::memcpy(p, text, n);
  return {n, p};
}

TEST_F(Extras, RepackageBufferReplacesTheMechanismsObject) {
  m_table.ftn_gssp_release_buffer = mechReleaseBuffer;
  qxgss_buffer_desc b = mechBuffer("token");
  void* original = b.value;
  ASSERT_EQ(gssp_repackage_buffer(&m_minor, &b, 0), GSS_S_COMPLETE);
  EXPECT_EQ(m_minor, QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(g_log.buffers, 1);
  ASSERT_EQ(b.length, 5u);
  // The content has to be copied before the mechanism frees its object, so both blocks exist at
  // the same time and their addresses must differ.
  EXPECT_NE(b.value, original);
  EXPECT_EQ(std::memcmp(b.value, "token", 5), 0);
  gssp_release_buffer(&m_minor, &b);

  // An empty buffer becomes an empty copy; the mechanism still releases.
  qxgss_buffer_desc empty{0, nullptr};
  ASSERT_EQ(gssp_repackage_buffer(&m_minor, &empty, 0), GSS_S_COMPLETE);
  EXPECT_EQ(g_log.buffers, 2);
  EXPECT_EQ(empty.value, nullptr);
  EXPECT_EQ(empty.length, 0u);
}

TEST_F(Extras, RepackageBufferFailures) {
  // One buffer serves all the steps below, since each of them must leave it untouched.
  qxgss_buffer_desc b = mechBuffer("abc");
  // No release slot: nothing is done.
  ASSERT_EQ(gssp_repackage_buffer(&m_minor, &b, 0), GSS_S_COMPLETE);
  EXPECT_EQ(g_log.buffers, 0);
  void* kept = b.value;
  // A null buffer is no work at all, even for a bad index.
  EXPECT_EQ(gssp_repackage_buffer(&m_minor, nullptr, 7), GSS_S_COMPLETE);
  // An index outside the table or of an unusable mechanism.
  for (int index : {-1, 1, 99}) {
    EXPECT_EQ(gssp_repackage_buffer(&m_minor, &b, index), GSS_S_BAD_MECH);
    EXPECT_EQ(m_minor, 0xe1000078u);
  }
  // Clearing the flag makes even the valid index 0 a bad mechanism. It is set again because the
  // next step has to reach the release slot.
  m_mech.fUseMech = 0;
  EXPECT_EQ(gssp_repackage_buffer(&m_minor, &b, 0), GSS_S_BAD_MECH);
  m_mech.fUseMech = 1;
  // The mechanism's release fails: its status, and its object stays.
  m_table.ftn_gssp_release_buffer = mechReleaseBuffer;
  g_log.fail = true;
  EXPECT_EQ(gssp_repackage_buffer(&m_minor, &b, 0), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe3000777u);
  EXPECT_EQ(b.value, kept);
  EXPECT_EQ(b.length, 3u);
  // The object is still the one from mechBuffer, so it is freed with std::free and not with the
  // library's release call.
  std::free(b.value);
}

TEST_F(Extras, RepackageOidSet) {
  m_table.ftn_gssp_release_oid_set = mechReleaseOidSet;
  qxgss_OID_set set = nullptr;
  ASSERT_EQ(gssp_create_empty_oid_set(&m_minor, &set), GSS_S_COMPLETE);
  qxgss_OID_desc a{3, g_oidBytes};
  std::uint8_t other[2] = {0x2B, 0x06};
  qxgss_OID_desc b{2, other};
  gssp_add_oid_set_member(&m_minor, &a, &set);
  gssp_add_oid_set_member(&m_minor, &b, &set);
  qxgss_OID_set original = set;
  ASSERT_EQ(gssp_repackage_oid_set(&m_minor, &set, 0), GSS_S_COMPLETE);
  EXPECT_EQ(g_log.sets, 1);
  ASSERT_NE(set, nullptr);
  EXPECT_NE(set, original);
  ASSERT_EQ(set->count, 2u);
  // The copy keeps the members in the order they were added.
  EXPECT_TRUE(gssp_oid_equal(&set->elements[0], &a));
  EXPECT_TRUE(gssp_oid_equal(&set->elements[1], &b));

  EXPECT_EQ(gssp_repackage_oid_set(&m_minor, &set, 5), GSS_S_BAD_MECH);
  EXPECT_EQ(m_minor, 0xe100007au);
  g_log.fail = true;
  original = set;
  EXPECT_EQ(gssp_repackage_oid_set(&m_minor, &set, 0), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe3000778u);
  EXPECT_EQ(set, original);
  gssp_release_oid_set(&m_minor, &set);
  // g_log.fail is still set, so success here also shows that a null set does not run into the
  // failing slot.
  qxgss_OID_set none = nullptr;
  EXPECT_EQ(gssp_repackage_oid_set(&m_minor, &none, 0), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_repackage_oid_set(&m_minor, nullptr, 0), GSS_S_COMPLETE);
}

TEST_F(Extras, LegacyQop) {
  // The eight values all differ, so a field copied to the wrong place would show in the memcmp.
  AlgQOP legacy{1, 2, 3, 128, 5, 6, 7, 8};
  AlgQOP out{};
  qxgss_OID_desc oid{3, g_oidBytes};
  // No legacy QOP configured.
  EXPECT_EQ(gssp_mechqop_to_algqop(&m_minor, &oid, 0, &out), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe10000e9u);
  m_mech.LegacyQopCount = 1;
  m_mech.QopInfo.pAlgQop = &legacy;
  ASSERT_EQ(gssp_mechqop_to_algqop(&m_minor, &oid, 0, &out), GSS_S_COMPLETE);
  EXPECT_EQ(m_minor, QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(std::memcmp(&out, &legacy, sizeof out), 0);
  // A null OID is the default mechanism.
  AlgQOP viaDefault{};
  ASSERT_EQ(gssp_mechqop_to_algqop(&m_minor, nullptr, 0, &viaDefault), GSS_S_COMPLETE);
  EXPECT_EQ(std::memcmp(&viaDefault, &legacy, sizeof out), 0);
  // The failures, in the order they are checked.
  EXPECT_EQ(gssp_mechqop_to_algqop(&m_minor, &oid, 1, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(m_minor, 0xe100007du);
  // With one QOP configured, 0 is the only valid index and 1 is just past the end. The call before
  // passed the same bad index with a null output, and the output was reported first.
  EXPECT_EQ(gssp_mechqop_to_algqop(&m_minor, &oid, 1, &out), GSS_S_BAD_QOP);
  EXPECT_EQ(m_minor, 0xe100007du);
  std::uint8_t other[2] = {0x2B, 0x06};
  qxgss_OID_desc unknown{2, other};
  EXPECT_EQ(gssp_mechqop_to_algqop(&m_minor, &unknown, 0, &out), GSS_S_BAD_MECH);
  EXPECT_EQ(m_minor, 0xe100007du);
  m_mech.fUseMech = 0;
  EXPECT_EQ(gssp_mechqop_to_algqop(&m_minor, &oid, 0, &out), GSS_S_BAD_MECH);
  // legacy is a local of this test while m_mech outlives the body, so the pointer is cleared
  // before it dangles.
  m_mech.QopInfo.pAlgQop = nullptr;
}

// The lengths add up from the inside: the items take 5 + 4 + 3 = 12 octets (0C), and with the
// inner header of two the outer length is 14 (0E).
TEST_F(Extras, DecodeCredTokenGolden) {
  // [PRIVATE 0] { [PRIVATE 0] { [0] OID 2A 03 04, [1] "ab", [2] "z" } }
  std::uint8_t token[] = {0xE0, 0x0E, 0xE0, 0x0C, 0xC0, 0x03, 0x2A, 0x03, 0x04, 0xC1, 0x02, 'a', 'b', 0xC2, 0x01, 'z'};
  qxgss_buffer_desc in{sizeof token, token};
  // Starts at a value that is no expected result, so the 0 checked below must have been written by
  // the call.
  int iMech = 42;
  qxgss_buffer_desc mechToken{}, info{};
  ASSERT_EQ(gssp_decode_qxgss_cred_token(&m_minor, &in, &iMech, &mechToken, &info), GSS_S_COMPLETE);
  EXPECT_EQ(m_minor, QXGSS_MINOR_SUCCESS);
  EXPECT_EQ(iMech, 0);
  ASSERT_EQ(mechToken.length, 2u);
  EXPECT_EQ(std::memcmp(mechToken.value, "ab", 2), 0);
  ASSERT_EQ(info.length, 1u);
  EXPECT_EQ(static_cast<char*>(info.value)[0], 'z');
  gssp_release_buffer(&m_minor, &mechToken);
  gssp_release_buffer(&m_minor, &info);
  // Unknown OID: index -1, still a success.
  token[8] = 0x05;
  ASSERT_EQ(gssp_decode_qxgss_cred_token(&m_minor, &in, &iMech, &mechToken, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(iMech, -1);
  // The mechanism's token is handed out even when its OID is unknown, and still has to be
  // released.
  gssp_release_buffer(&m_minor, &mechToken);
  // No token.
  EXPECT_EQ(gssp_decode_qxgss_cred_token(&m_minor, nullptr, &iMech, &mechToken, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(m_minor, 0xe3000111u);
}

TEST(QxgssRandom, FillsTheBuffer) {
  ASSERT_EQ(AlgINIT_InitializeLibrary(nullptr), 1);
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  qxgss_buffer_desc ba{a.size(), a.data()}, bb{b.size(), b.data()};
  OM_uint32 minor = 0;
  ASSERT_EQ(qxgss_random(&minor, &ba), GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
  // The minor status is optional.
  ASSERT_EQ(qxgss_random(nullptr, &bb), GSS_S_COMPLETE);
  // Two fills of 64 random octets agree with a chance of 1 in 2^512, so equality would mean that a
  // buffer was not filled.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
}

TEST(QxgssRandom, RefusesEmptyBuffers) {
  std::uint8_t byte = 0;
  qxgss_buffer_desc zeroLength{0, &byte}, noValue{4, nullptr};
  // The cast gives the three entries one common type, without which the list could not be deduced.
  for (qxgss_buffer_t p : {static_cast<qxgss_buffer_t>(nullptr), &zeroLength, &noValue}) {
    // Declared inside the loop so that a code left by one case cannot satisfy the check of the
    // next.
    OM_uint32 minor = 0;
    EXPECT_EQ(qxgss_random(&minor, p), 0x20d0000u);
    EXPECT_EQ(minor, 0xe10000cdu);
  }
}

}  // namespace
