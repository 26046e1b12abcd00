// QOP names: the DLMH pair for mechanisms that honour QOPs, the None pair
// for those that ignore them, the property check both make, and the
// dispatchers through a mechanism's function table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qxgss/gsspqopnames.h"
#include "qxgss/qxgss_ftn_table.h"
#include "qxgss_config_fixture.h"

namespace {

using qxgss_test::BuiltinMechTable;

// The length leaves out the terminating NUL, so text("Low") has length 3. The buffer points at the
// caller's own characters, so it must not be freed or written through, and it is valid only as
// long as they are.
qxgss_buffer_desc text(const char* psz) { return qxgss_buffer_desc{std::strlen(psz), const_cast<char*>(psz)}; }

TEST(QopNames, DlmhTextToNumber) {
  BuiltinMechTable t;
  qxgss_OID_desc qx2 = qxgss_test::oidOf(qxgss_oid::kQx2);
  struct Case {
    const char* psz;
    OM_uint32 major;
    qxgss_qop_t qop;
  };
  // Full names match in any case, but one-letter forms only in upper case: "M" gives 2 while "m"
  // is refused. Prefixes ("Med"), longer words ("Mediums") and the empty text are refused too.
  const Case aCases[] = {
      {"Medium", GSS_S_COMPLETE, 2}, {"mEDIUM", GSS_S_COMPLETE, 2}, {"M", GSS_S_COMPLETE, 2},
      {"High", GSS_S_COMPLETE, 3},   {"default", GSS_S_COMPLETE, 0}, {"L", GSS_S_COMPLETE, 1},
      {"m", GSS_S_BAD_QOP, 0},       {"Med", GSS_S_BAD_QOP, 0},      {"Mediums", GSS_S_BAD_QOP, 0},
      {"", GSS_S_BAD_QOP, 0},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psz);
    qxgss_buffer_desc b = text(c.psz);
    // No case expects 99, so a call that reports success without writing its result fails the
    // check below.
    qxgss_qop_t qop = 99;
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_qop_string_to_int_DLMH(&minor, &qx2, &b, &qop), c.major);
    // The QOP is compared only on success; a refusal is checked by its major and minor codes
    // alone.
    if (c.major == GSS_S_COMPLETE) {
      EXPECT_EQ(qop, c.qop);
      EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
    } else {
      EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
    }
  }
}

TEST(QopNames, DlmhNumberToText) {
  BuiltinMechTable t;
  qxgss_OID_desc jwt = qxgss_test::oidOf(qxgss_oid::kJwt);
  OM_uint32 minor = 0;
  qxgss_buffer_desc out{};
  ASSERT_EQ(gssp_qop_int_to_string_DLMH(&minor, &jwt, 0, &out), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), "Default");
  EXPECT_EQ(out.length, 7u);
  // The caller owns the returned text and releases it with free. This has to come before the next
  // successful call puts a new pointer in out.
  std::free(out.value);
  ASSERT_EQ(gssp_qop_int_to_string_DLMH(&minor, &jwt, 3, &out), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), "High");
  std::free(out.value);
  // 3 ("High") is the highest level accepted here, so 4 is the first number past the range.
  EXPECT_EQ(gssp_qop_int_to_string_DLMH(&minor, &jwt, 4, &out), GSS_S_BAD_QOP);
  // QOP 1 is valid, so the status can only come from the null output buffer.
  EXPECT_EQ(gssp_qop_int_to_string_DLMH(&minor, &jwt, 1, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
}

TEST(QopNames, NonePairAndThePropertyCheck) {
  BuiltinMechTable t;
  qxgss_OID_desc krb5 = qxgss_test::oidOf(qxgss_oid::kKrb5);
  qxgss_OID_desc qx2 = qxgss_test::oidOf(qxgss_oid::kQx2);
  qxgss_OID_desc nego = qxgss_test::oidOf(qxgss_oid::kQxnego);
  OM_uint32 minor = 0;
  // Preset to a nonzero value, so that the 0 expected below proves the call wrote it.
  qxgss_qop_t qop = 7;
  qxgss_buffer_desc b = text("High");
  // The DLMH function would turn "High" into 3; this one succeeds with 0 whatever the text says.
  EXPECT_EQ(gssp_qop_string_to_int_None(&minor, &krb5, &b, &qop), GSS_S_COMPLETE);
  EXPECT_EQ(qop, 0u);
  qop = 7;
  // Even a null text buffer is accepted, since the text has no say in the result.
  EXPECT_EQ(gssp_qop_string_to_int_None(&minor, &krb5, nullptr, &qop), GSS_S_COMPLETE);
  EXPECT_EQ(qop, 0u);
  qxgss_buffer_desc out{};
  // The reverse direction ignores its input as well: 3 gives "Default" here, not "High".
  ASSERT_EQ(gssp_qop_int_to_string_None(&minor, &krb5, 3, &out), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), "Default");
  std::free(out.value);

  // The wrong pair for the mechanism's MechanismIgnoresQop.
  EXPECT_EQ(gssp_qop_string_to_int_DLMH(&minor, &krb5, &b, &qop), GSS_S_FAILURE);
  // A wrong pair and a missing property both return GSS_S_FAILURE; only the minor code tells them
  // apart.
  EXPECT_EQ(minor, QXGSS_MINOR_IGNORES_QOP_WRONG);
  EXPECT_EQ(gssp_qop_string_to_int_None(&minor, &qx2, &b, &qop), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_IGNORES_QOP_WRONG);
  // QXNEGO has no MechanismIgnoresQop at all.
  EXPECT_EQ(gssp_qop_string_to_int_DLMH(&minor, &nego, &b, &qop), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_PROPERTY_MISSING);
}

OM_uint32 unavailableSlot(OM_uint32* pMinor, qxgss_OID, qxgss_buffer_t, qxgss_qop_t*) {
  *pMinor = QXGSS_MINOR_NOT_OFFERED;
  return GSS_S_UNAVAILABLE;
}

TEST(QopNames, DispatchersCallTheMechanismsSlot) {
  BuiltinMechTable t;
  qxgss_ftn_table_struct table{};
  table.gssp_version = QXGSS_FTN_TABLE_VERSION;
  // The only slot filled in this table. The value-initialised int-to-string slot stays null, which
  // the empty-slot check further down relies on.
  table.ftn_gssp_qop_string_to_int = gssp_qop_string_to_int_DLMH;
  t.mech(0).pMechFtnTable = &table;
  qxgss_ftn_table_struct negoTable{};
  negoTable.ftn_gssp_qop_string_to_int = unavailableSlot;
  t.mech(3).pMechFtnTable = &negoTable;

  qxgss_OID_desc qx2 = qxgss_test::oidOf(qxgss_oid::kQx2);
  qxgss_OID_desc nego = qxgss_test::oidOf(qxgss_oid::kQxnego);
  OM_uint32 minor = 0;
  qxgss_qop_t qop = 0;
  qxgss_buffer_desc b = text("Low");
  EXPECT_EQ(gssp_qop_string_to_int(&minor, &qx2, &b, &qop), GSS_S_COMPLETE);
  EXPECT_EQ(qop, 1u);
  EXPECT_EQ(gssp_qop_string_to_int(&minor, &nego, &b, &qop), GSS_S_UNAVAILABLE);
  qxgss_buffer_desc out{};
  EXPECT_EQ(gssp_qop_int_to_string(&minor, &qx2, 1, &out), GSS_S_UNAVAILABLE);  // empty slot
  // A slot's own function may also answer GSS_S_UNAVAILABLE, as unavailableSlot does with another
  // minor code, so this code is what identifies an empty slot.
  EXPECT_EQ(minor, QXGSS_MINOR_EMPTY_SLOT);
  // An OID that matches no mechanism in the table is refused with GSS_S_BAD_MECH, before any slot
  // comes into question.
  qxgss_OID_desc other{3, const_cast<char*>("\x2a\x03\x04")};
  EXPECT_EQ(gssp_qop_int_to_string(&minor, &other, 1, &out), GSS_S_BAD_MECH);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
}

}  // namespace
