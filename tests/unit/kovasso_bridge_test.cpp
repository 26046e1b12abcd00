// The security bridge over the real public interface, configured from the
// compiled-in configuration with the recording stand-in behind every
// mechanism: the gateway's parcels filling the common list, the mechanism
// choice as a table of cases, the logon text the mechanism receives in
// UTF-8 and UTF-16, the logon's steps and message protection, the release
// of the record, and the bridge's log lines with nothing secret in them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvantasql/base/log.h"
#include "corvantasql/session/kovasso.h"
#include "qxgss/qxgss_oid_arcs.h"
#include "qxgss/gsspapi_registry.h"
#include "corvantasql/session/kovasso_parse.h"
#include "qxgss_stand_in_mech.h"

// The five entry points share one recording table, so calls of different mechanisms land in one
// list and look alike there. Tests read the chosen mechanism from the record's desired_mech
// instead. The functions stay outside the unnamed namespace because they need external linkage for
// other object files to find them.
qxgss_ftn_table_struct* QX2_init() { return stand_in::recordingTable(); }
qxgss_ftn_table_struct* ldapv3_init() { return stand_in::recordingTable(); }
qxgss_ftn_table_struct* gssp2gss_init() { return stand_in::recordingTable(); }
qxgss_ftn_table_struct* QXNEGO_init() { return stand_in::recordingTable(); }
qxgss_ftn_table_struct* JWT_init() { return stand_in::recordingTable(); }

namespace {

using corvantasql::kovassoSecurityBridge;
namespace cs = corvantasql;

cs::securityBridge& bridge() { return kovassoSecurityBridge(); }

// A flavor-167 parcel for one mechanism, its default marks as records.
plat::Bytes parcel(const qxgss_oid::OidDer& oid, bool bDefault, bool bNegoDefault) {
  // The fixed part is 12 bytes, high byte first: flavor at 0, parcel length at 2, extension at 4,
  // OID length at 8. The OID bytes and two 12-byte records follow, so a 4-byte OID gives 12 + 4 +
  // 24 = 40.
  plat::Bytes ab(12, 0);
  plat::putU16(ab.data(), 167);
  plat::putU32(ab.data() + 4, 1);
  plat::putU32(ab.data() + 8, oid.n);
  ab.insert(ab.end(), oid.ab.begin(), oid.ab.begin() + oid.n);
  // Both records are written even when the mark is off, with value 0, so a reader that looked only
  // for the record and not at its value would take each mechanism for a default.
  auto record = [&](uint16_t id, uint32_t v) {
    uint8_t r[12];
    plat::putU16(r, id);
    plat::putU16(r + 2, 12);
    plat::putU32(r + 4, 3);
    plat::putU32(r + 8, v);
    ab.insert(ab.end(), r, r + 12);
  };
  record(16, bDefault ? 1 : 0);
  record(112, bNegoDefault ? 1 : 0);
  // The length counts the whole parcel, header included, so it can be filled in only after the
  // last record.
  plat::putU16(ab.data() + 2, static_cast<uint16_t>(ab.size()));
  return ab;
}

// Gives "-" for no OID and "?" for one the library cannot name, so a test that expects no
// mechanism does not pass on an unknown one.
std::string nameOf(const qxgss_OID_desc* p) {
  if (p == nullptr) return "-";
  char* psz = nullptr;
  OM_uint32 minor = 0;
  if (gssp_oid_to_mechstr(&minor, p, &psz) != GSS_S_COMPLETE || psz == nullptr) return "?";
  return psz;  // the table's own text
}

class KovassoBridge : public ::testing::Test {
 protected:
  // Runs once before the first test, because the library's configuration lasts for the whole
  // process. The message buffer is filled by the bridge and goes back through its own release
  // call; the second call shows that a null message pointer is accepted.
  static void SetUpTestSuite() {
    uint32_t minor = 0;
    cs::qxgss_version v;
    cs::qxgss_buffer_desc_struct message;
    ASSERT_EQ(bridge().do_gss_inquire_version_v2(0, &minor, &v, &message), 0u) << std::hex << minor;
    bridge().do_gss_release_buffer(&minor, &message);
    // A second opening finds the library configured and only asks its version.
    ASSERT_EQ(bridge().do_gss_inquire_version_v2(0, &minor, &v, nullptr), 0u);
  }
  // Runs after a failed ASSERT too, so a record left half-way is still released. Tests that ended
  // their record themselves arrive here with a null pointer, which gss_term must accept with
  // status 0.
  void TearDown() override {
    uint32_t minor = 0;
    EXPECT_EQ(bridge().gss_term(&m_p, 0, &minor), 0u);
    EXPECT_EQ(m_p, nullptr);
  }
  // Passes the address of m_p because the first parcel creates the record and stores it there;
  // later parcels add to the same one.
  uint32_t append(const plat::Bytes& ab, uint64_t uLog = 0) {
    uint32_t minor = 0;
    return bridge().gss_append_common_mechs_list(&m_p, uLog, &minor, ab);
  }
  // Null until the first append, then owned through the bridge: gss_term releases the record and
  // sets the pointer back to null.
  security_struct* m_p = nullptr;
};

TEST_F(KovassoBridge, LinkedMechanismsMakeItTheDefaultBridge) {
  EXPECT_EQ(&cs::defaultSecurityBridge(), &kovassoSecurityBridge());
}

// Two good parcels build the list, then three that must not change it are sent, each marked as the
// default so that a wrongly accepted one would show in server_default_mech as well as in the
// count.
TEST_F(KovassoBridge, ParcelsFillTheCommonListAndTheGatewaysDefaults) {
  EXPECT_EQ(append(parcel(qxgss_oid::kKrb5, false, false)), 0u);
  ASSERT_NE(m_p, nullptr);
  EXPECT_EQ(std::string(m_p->eye_catcher), "KOVASSO");
  EXPECT_EQ(m_p->common_mechs->count, 1u);
  EXPECT_EQ(m_p->server_default_mech, nullptr);
  EXPECT_EQ(append(parcel(qxgss_oid::kQxnego, true, true)), 0u);
  EXPECT_EQ(nameOf(m_p->server_default_mech), "QXNEGO");
  EXPECT_EQ(nameOf(m_p->server_default_negomech), "QXNEGO");
  // The name is held blank-padded to eight characters, so it is read with an explicit length and
  // needs no terminator.
  EXPECT_EQ(std::string(m_p->server_default_mech_name, 8), "QXNEGO  ");
  // A mechanism this side lacks, another flavor and a parcel whose OID
  // runs past it: the list stays as it was.
  const qxgss_oid::OidDer unknown{{0x2b, 0x06, 0x01, 0x7f}, 4};
  // A mechanism that is not known here is passed over with status 0, and its default mark is
  // dropped with it.
  EXPECT_EQ(append(parcel(unknown, true, false)), 0u);
  plat::Bytes other = parcel(qxgss_oid::kQx2, true, false);
  // Changes the low byte of the flavor, 167 to 168. The parcel is otherwise well formed, so only
  // the flavor can make the bridge ignore it.
  other[1] = 168;
  EXPECT_EQ(append(other), 0u);
  plat::Bytes lying = parcel(qxgss_oid::kQx2, true, false);
  // Claims an OID of almost 4 GB in a parcel of a few dozen bytes. Unlike the two parcels before
  // it, this one is an error and not merely skipped.
  plat::putU32(lying.data() + 8, 0xfffffff0u);
  EXPECT_EQ(append(lying), 1201u);
  EXPECT_EQ(m_p->common_mechs->count, 2u);
  EXPECT_EQ(nameOf(m_p->server_default_mech), "QXNEGO");

  uint32_t minor = 0;
  cs::qxgss_buffer_desc_struct list;
  // The last argument is the size of one item, so two mechanisms give 2 * 16 = 32 bytes. In each
  // item the name takes offsets 0 to 7 and two flag characters follow. Offset 8 is blank for
  // QXNEGO although the gateway made it the default, so that column does not report the gateway's
  // mark.
  ASSERT_EQ(bridge().gss_get_available_mechs(&m_p, 0, &minor, &list, 16), 0u);
  ASSERT_EQ(list.length, 32u);
  std::string s(static_cast<const char*>(list.value), list.length);
  EXPECT_EQ(s.substr(0, 10), "KRB5     Y");  // the configuration generates its credentials from the logon
  EXPECT_EQ(s.substr(16, 10), "QXNEGO   Y");
  bridge().do_gss_release_buffer(&minor, &list);
  EXPECT_EQ(list.value, nullptr);
}

struct choiceCase {
  const char* pszCase;
  std::vector<std::pair<const qxgss_oid::OidDer*, bool>> gateway;  // mechanism, gateway's default mark
  // Puts the negotiating mark (record 112) on the last parcel of the case only.
  bool bGatewayNegoDefaultOnLast;
  // At level 0 a negotiating mechanism is refused when the user names it and ignored when the
  // gateway prefers it; at level 1 both are accepted.
  uint32_t uNegoLevel;
  const char* pszUserMech;  // "" for none
  bool bCredentials;        // user name and password given
  // Status expected from gss_init: 1215 when the gateway does not offer the mechanism the user
  // named, 1206 when the rules leave none to use.
  uint32_t uStatus;
  const char* pszDesired;
};

// The user's choice comes first, then the lack of credentials, then the gateway's negotiating
// default, then the client's own default. The gateway's ordinary default mark decides none of
// these cases: with KRB5 marked and QX2 merely offered, a logon with credentials takes QX2, and
// with KRB5 alone it fails with 1206.
TEST_F(KovassoBridge, MechanismChoiceRules) {
  using namespace qxgss_oid;
  const std::vector<choiceCase> cases = {
      {"user selects QX2", {{&kQx2, false}, {&kKrb5, true}}, false, 0, "QX2", true, 0, "QX2"},
      {"user selects ldap in lower case", {{&kQx2, true}, {&kLdap, false}}, false, 0, "ldap", true, 0, "ldap"},
      {"user selects QX2, gateway lacks it", {{&kKrb5, true}}, false, 0, "QX2", true, 1215, "-"},
      {"user selects JWT, gateway lacks it", {{&kQx2, true}}, false, 0, "JWT", true, 1215, "-"},
      {"user selects a negotiating mechanism, level 0", {{&kQxnego, false}}, false, 0, "QXNEGO", true, 1206, "-"},
      {"user selects a negotiating mechanism, level 1", {{&kQxnego, false}}, false, 1, "QXNEGO", true, 0, "QXNEGO"},
      {"legacy SSO picks KRB5", {{&kQx2, true}, {&kKrb5, false}}, false, 0, "", false, 0, "KRB5"},
      {"legacy SSO without KRB5 or NTLM", {{&kQx2, true}}, false, 0, "", false, 1206, "-"},
      {"client default in common", {{&kKrb5, true}, {&kQx2, false}}, false, 0, "", true, 0, "QX2"},
      {"client default not offered", {{&kKrb5, true}}, false, 0, "", true, 1206, "-"},
      {"gateway negotiates: its default negotiating mechanism", {{&kQx2, false}, {&kQxnego, false}}, true, 1, "", true, 0, "QXNEGO"},
      {"gateway's negotiating default ignored at level 0", {{&kQx2, false}, {&kQxnego, false}}, true, 0, "", true, 0, "QX2"},
  };
  for (const choiceCase& c : cases) {
    // Parcels go in by table order, so in a list of QX2 and QXNEGO only QXNEGO, where i + 1 equals
    // the size, can carry the negotiating mark.
    for (size_t i = 0; i < c.gateway.size(); ++i)
      ASSERT_EQ(append(parcel(*c.gateway[i].first, c.gateway[i].second,
                              c.bGatewayNegoDefaultOnLast && i + 1 == c.gateway.size())),
                0u)
          << c.pszCase;
    uint32_t minor = 0;
    std::string sMech = corvantasql::padMechName8(c.pszUserMech);
    // These three settings need the record that the parcels created, and they must come before
    // gss_init, which makes the choice from them.
    ASSERT_EQ(bridge().gss_set_user_mech_info(&m_p, 0, &minor, sMech.c_str(), nullptr, 0), 0u) << c.pszCase;
    ASSERT_EQ(bridge().gss_set_mech_char_set(&m_p, &minor, 191), 0u);
    ASSERT_EQ(bridge().gss_set_gtw_negomech_level(&m_p, c.uNegoLevel), 0u);
    // The quotes belong to the logon text, so a given name is three bytes long. Empty strings give
    // length 0, which is how a case says that no credentials were entered.
    const char* pszUser = c.bCredentials ? "\"u\"" : "";
    const char* pszPassword = c.bCredentials ? "\"p\"" : "";
    uint32_t uStatus = bridge().gss_init(&m_p, 0, &minor, nullptr, nullptr, "gw", std::strlen(pszUser), pszUser,
                                         std::strlen(pszPassword), pszPassword, 0, nullptr);
    EXPECT_EQ(uStatus, c.uStatus) << c.pszCase;
    // Read before gss_term, which releases the record. A refused logon leaves the record in place
    // with no desired mechanism, so the check works for failing cases too.
    EXPECT_EQ(nameOf(m_p->desired_mech), c.pszDesired) << c.pszCase;
    // Each case needs a new record, since mechanisms left in the common list would change the next
    // choice. That is why a pointer that is not null here stops the test.
    EXPECT_EQ(bridge().gss_term(&m_p, 0, &minor), 0u);
    ASSERT_EQ(m_p, nullptr);
  }
}

// Puts a zero byte after each character, which is little-endian UTF-16 for ASCII text only.
std::string utf16(const std::string& s) {
  std::string o;
  for (char c : s) {
    o += c;
    o += '\0';
  }
  return o;
}

TEST_F(KovassoBridge, LogonTextReachesTheMechanismInUtf8AndUtf16) {
  struct tc {
    uint32_t uCharSet;
    std::string sUser, sPassword, sData, sExpected;
  };
  // The outer quotes come off both parts, "@@" joins them, slashes get a backslash and one pair of
  // quotes goes around the result; logon data follows after a blank. The last row is the first in
  // 16-bit units: 10 characters, 20 bytes.
  const std::vector<tc> cases = {
      {191, "\"ab\"", "\"c/d\"", "", "\"ab@@c\\/d\""},
      {191, "\"ab\"", "\"c/d\"", "x=y", "\"ab@@c\\/d\" x=y"},
      {191, "\"a/b\"", "\"p\"", "", "\"a\\/b@@p\""},
      {190, utf16("\"ab\""), utf16("\"c/d\""), "", utf16("\"ab@@c\\/d\"")},
  };
  for (const tc& c : cases) {
    ASSERT_EQ(append(parcel(qxgss_oid::kQx2, true, false)), 0u);
    uint32_t minor = 0;
    ASSERT_EQ(bridge().gss_set_user_mech_info(&m_p, 0, &minor, "QX2     ", c.sData.data(), c.sData.size()), 0u);
    ASSERT_EQ(bridge().gss_set_mech_char_set(&m_p, &minor, c.uCharSet), 0u);
    // The list of calls is shared by the whole program, so it is emptied here to leave only what
    // this gss_init causes.
    stand_in::calls().clear();
    ASSERT_EQ(bridge().gss_init(&m_p, 0, &minor, nullptr, nullptr, "gw", c.sUser.size(), c.sUser.data(),
                                c.sPassword.size(), c.sPassword.data(), 0, nullptr),
              0u);
    // Points into the recorded list, so it is used before gss_term. If credentials were acquired
    // more than once, the last call is the one checked.
    const stand_in::call* pAcquire = nullptr;
    for (const stand_in::call& k : stand_in::calls())
      if (k.sSlot == "acquire_cred") pAcquire = &k;
    ASSERT_NE(pAcquire, nullptr);
    EXPECT_EQ(pAcquire->sName, c.sExpected);
    EXPECT_NE(m_p->target_name, nullptr);
    EXPECT_EQ(bridge().gss_term(&m_p, 0, &minor), 0u);
  }
  uint32_t minor = 0;
  ASSERT_EQ(append(parcel(qxgss_oid::kQx2, true, false)), 0u);
  EXPECT_EQ(bridge().gss_set_mech_char_set(&m_p, &minor, 1), 1216u);
  // The length is one more than 16 bits can hold and far more than the text behind it, so it has
  // to be refused before the bytes are read.
  EXPECT_EQ(bridge().gss_set_user_mech_info(&m_p, 0, &minor, "QX2     ", "x", 65536), 1201u);
}

TEST_F(KovassoBridge, StepsWrapUnwrapAndTheEnd) {
  ASSERT_EQ(append(parcel(qxgss_oid::kQx2, true, false)), 0u);
  uint32_t minor = 0;
  ASSERT_EQ(bridge().gss_set_user_mech_info(&m_p, 0, &minor, "QX2     ", nullptr, 0), 0u);
  ASSERT_EQ(bridge().gss_set_mech_char_set(&m_p, &minor, 191), 0u);
  security_struct* pFirst = m_p;
  (void)pFirst;
  ASSERT_EQ(bridge().gss_init(&m_p, 0, &minor, nullptr, nullptr, "", 3, "\"u\"", 3, "\"p\"", 0, nullptr), 0u);
  EXPECT_EQ(m_p->using_cache, 1u);
  EXPECT_EQ(m_p->target_name, nullptr);  // no host name, no target name
  cs::qxgss_buffer_desc_struct in{}, out{};
  // Sets the result of the next mechanism call only: the first gss_call reports 1, more steps
  // needed, and the second, with nothing set, reports 0 for a finished logon.
  stand_in::nextMajor() = GSS_S_CONTINUE_NEEDED;
  ASSERT_EQ(bridge().gss_call(&m_p, 0, &minor, &in, &out), 1u);
  ::qxgss_buffer_desc token{out.length, out.value};
  // A token sent while the logon goes on must end in a valid trailer. The descriptor only borrows
  // the bytes of out, so the check comes before their release.
  EXPECT_EQ(gssp_validate_trailer(&minor, &token), GSS_S_COMPLETE);
  bridge().do_gss_release_buffer(&minor, &out);
  ASSERT_EQ(bridge().gss_call(&m_p, 0, &minor, &in, &out), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length).substr(0, 3), "tok");
  bridge().do_gss_release_buffer(&minor, &out);
  cs::qxgss_buffer_desc_struct name{};
  ASSERT_EQ(bridge().gss_get_actual_mech_name(&m_p, 0, &minor, &name), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(name.value), name.length), "QX2");
  bridge().do_gss_release_buffer(&minor, &name);

  std::string sMessage = "SELECT 1";
  // msg borrows the storage of sMessage and is never released through the bridge, while wrapped
  // and clear are filled by it and must be.
  cs::qxgss_buffer_desc_struct msg{sMessage.size(), sMessage.data()}, wrapped{}, clear{};
  int conf = 0;
  uint32_t qop = 0;
  ASSERT_EQ(bridge().kovasso_gss_wrap(&m_p, &minor, 1, 3, &msg, &conf, &wrapped), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(wrapped.value), wrapped.length), "W(SELECT 1)");
  ASSERT_EQ(bridge().kovasso_gss_unwrap(&m_p, &minor, &wrapped, &clear, &conf, &qop), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(clear.value), clear.length), "SELECT 1");
  bridge().do_gss_release_buffer(&minor, &wrapped);
  bridge().do_gss_release_buffer(&minor, &clear);

  // A second logon on the same session reuses the logon record.
  security_struct* pLogon = m_p;
  // No gss_term comes between the logons. The record keeps its address, but the context of the
  // finished logon is gone, so the next gss_call would start from the first step.
  ASSERT_EQ(bridge().gss_init(&m_p, 0, &minor, nullptr, nullptr, "gw", 3, "\"u\"", 3, "\"p\"", 0, nullptr), 0u);
  EXPECT_EQ(m_p, pLogon);
  EXPECT_EQ(m_p->context_hdl, nullptr);

  EXPECT_EQ(bridge().gss_term(&m_p, 0, &minor), 0u);
  EXPECT_EQ(m_p, nullptr);
  // Without a record these calls answer 1201 and do not touch their arguments' contents, unlike
  // gss_term, which takes a null record as already ended.
  security_struct* pNone = nullptr;
  EXPECT_EQ(bridge().kovasso_gss_wrap(&pNone, &minor, 1, 3, &msg, &conf, &wrapped), 1201u);
  EXPECT_EQ(bridge().gss_set_user_mech_info(&pNone, 0, &minor, "QX2     ", nullptr, 0), 1201u);
}

// The secret is placed in both the password and the logon data, and the log level is raised to 3
// for gss_init. TRACE and DEBUG lines are required to be present first, since an empty log would
// pass the search for the secret without proving anything.
TEST_F(KovassoBridge, LogLinesNeverShowTheLogonText) {
  const std::string sSecret = "Zq7secret";
  for (uint32_t uCharSet : {191u, 190u}) {
    const bool b16 = uCharSet == 190;
    ASSERT_EQ(append(parcel(qxgss_oid::kQx2, true, false)), 0u);
    uint32_t minor = 0;
    std::string sData = b16 ? utf16("tok=" + sSecret) : "tok=" + sSecret;
    ASSERT_EQ(bridge().gss_set_user_mech_info(&m_p, 0, &minor, "QX2     ", sData.data(), sData.size()), 0u);
    ASSERT_EQ(bridge().gss_set_mech_char_set(&m_p, &minor, uCharSet), 0u);
    std::string sUser = b16 ? utf16("\"me\"") : "\"me\"";
    std::string sPassword = b16 ? utf16("\"" + sSecret + "\"") : "\"" + sSecret + "\"";
    testing::internal::CaptureStdout();
    ASSERT_EQ(bridge().gss_init(&m_p, 3, &minor, nullptr, nullptr, "gw", sUser.size(), sUser.data(),
                                sPassword.size(), sPassword.data(), 0, nullptr),
              0u);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(sOut.find("KOVASSO-TRACE kovasso:"), std::string::npos);
    EXPECT_NE(sOut.find("KOVASSO-DEBUG kovasso:"), std::string::npos);
    EXPECT_EQ(sOut.find(sSecret), std::string::npos);
    // Nor as the hex dump of its UTF-16 units ("5a 00 71 00 ...").
    std::string sHex;
    // Three characters give " 5a 00 71 00 37 00". The cast keeps a negative char from printing as
    // more than two digits, and each piece takes six characters and a terminator, which fits in
    // sz.
    for (char ch : sSecret.substr(0, 3)) {
      char sz[8];
      std::snprintf(sz, sizeof sz, " %02x 00", static_cast<unsigned char>(ch));
      sHex += sz;
    }
    EXPECT_EQ(sOut.find(sHex), std::string::npos) << sOut;
    // The 16-bit text is logged as a hex dump, the 8-bit text as masked characters that keep the
    // user name and show four stars each for password and data.
    if (b16) EXPECT_NE(sOut.find("direct sign-on (UTF16) spn begin hex bytes"), std::string::npos);
    else EXPECT_NE(sOut.find("direct sign-on spn = [\"me@@****\" ****]"), std::string::npos) << sOut;
    EXPECT_EQ(bridge().gss_term(&m_p, 0, &minor), 0u);
  }
}

// The bridge's lines, its UTF-16 dump among them, reach the descriptor the
// driver's log writes to, in order with the driver's own lines: with the C
// library's stdout sent elsewhere, none of them is lost there.
TEST_F(KovassoBridge, LinesGoThroughTheDriversLog) {
  const std::string sSecret = "Zq7secret";
  ASSERT_EQ(append(parcel(qxgss_oid::kQx2, true, false)), 0u);
  uint32_t minor = 0;
  ASSERT_EQ(bridge().gss_set_user_mech_info(&m_p, 0, &minor, "QX2     ", nullptr, 0), 0u);
  ASSERT_EQ(bridge().gss_set_mech_char_set(&m_p, &minor, 190), 0u);
  const std::string sUser = utf16("\"me\"");
  const std::string sPassword = utf16("\"" + sSecret + "\"");
  FILE* pElsewhere = std::fopen("/dev/null", "w");
  ASSERT_NE(pElsewhere, nullptr);
  // The capture redirects the file descriptor, so it has to start before the stdout pointer is
  // swapped. From then on text written through the C stream goes to /dev/null, and only lines sent
  // to the descriptor itself are captured.
  testing::internal::CaptureStdout();
  FILE* pStdout = stdout;
  stdout = pElsewhere;
  cs::debugLog("driver line before");
  // The status is kept and checked later, because an ASSERT that returned here would leave stdout
  // on the other stream and the capture open.
  const uint32_t uMajor = bridge().gss_init(&m_p, 3, &minor, nullptr, nullptr, "gw", sUser.size(), sUser.data(),
                                            sPassword.size(), sPassword.data(), 0, nullptr);
  cs::debugLog("driver line after");
  // The pointer is put back before the close, or later output would go to a closed stream.
  stdout = pStdout;
  std::fclose(pElsewhere);
  const std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(uMajor, 0u);
  const std::string kBegin = "direct sign-on (UTF16) spn begin hex bytes\n";
  size_t nAt = 0;
  for (const std::string& sWant :
       {std::string("PELLIX-DEBUG kovasso_bridge_test.cpp:"), std::string("driver line before\n"),
        std::string("KOVASSO-TRACE kovasso:"), kBegin,
        // The masked text's first units, '"', 'm', 'e', as the next line.
        kBegin + " 22 00 6d 00 65 00", std::string("direct sign-on (UTF16) spn end hex bytes\n"),
        std::string("driver line after\n")}) {
    const size_t n = sOut.find(sWant, nAt);
    ASSERT_NE(n, std::string::npos) << "missing or out of order: " << sWant << "\n" << sOut;
    // The next search starts at this match and not after it, because the dump's begin line is
    // wanted twice: alone, and again joined to the first bytes that follow it.
    nAt = n;
  }
  EXPECT_EQ(sOut.find(sSecret), std::string::npos);
  EXPECT_EQ(sOut.find(" 5a 00 71 00 37 00"), std::string::npos) << sOut;  // "Zq7" as UTF-16 units
}

}  // namespace
