/*
 * Runs SQL texts holding {fn corvanta_...} clauses through the escape translator and checks the
 * text that comes back, the options left on the rows object, the state of the connection and the
 * wording of errors. The Driver fixture fills a connection with known values, and a test may
 * change it before it calls native(), which translates one text and gives back either the SQL or
 * the error as a string. Options live on the rows object and start afresh with the next request,
 * while connection settings last until the test ends. Bulk jobs are played by fakes that tests
 * register on the connection under the text of their request.
 */
#include "corvantasql/escape/escape_driver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/bulk/csv_export.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/session/version.h"
#include "escape_fixture.h"

namespace escape_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file exporter stands in only by its identity here.
std::shared_ptr<corvantasql::fileExporter> fakeExporter() {
  // The aliasing constructor shares ownership of the int but hands out its address under the
  // exporter type. No fileExporter object exists, so the pointer may be compared and copied but
  // must not be dereferenced. When the last owner goes, the int is what gets freed.
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<corvantasql::fileExporter>(owner, reinterpret_cast<corvantasql::fileExporter*>(owner.get()));
}

// Plays a running Bulkfill job. The getters read the public fields at the time of the call, so a
// test can register the fake in con.m_mapRequestToManager first and change its state through its
// own shared pointer later.
struct FakeFill : corvantasql::bulkfillManager {
  bool bConnected = true;
  // Not owned: the connection a test puts here has to live for as long as the translator may ask
  // for it.
  corvantaConnection* pControl = nullptr;
  std::vector<std::string> asWarnings;
  bool isConnected() const override { return bConnected; }
  corvantaConnection* getControlSession() const override { return pControl; }
  std::vector<std::string> getWarnings() const override { return asWarnings; }
};

// Plays a Bulkdrain job, which unlike a Bulkfill job has a file exporter to hand over.
struct FakeDrain : corvantasql::bulkdrainManager {
  bool bConnected = true;
  corvantaConnection* pControl = nullptr;
  std::vector<std::string> asWarnings;
  // Made anew for this object, so two living drains have exporters at different addresses and a
  // comparison tells which job was found.
  std::shared_ptr<corvantasql::fileExporter> exporter = fakeExporter();
  bool isConnected() const override { return bConnected; }
  corvantaConnection* getControlSession() const override { return pControl; }
  std::vector<std::string> getWarnings() const override { return asWarnings; }
  std::shared_ptr<corvantasql::fileExporter> getFileExporter() const override { return exporter; }
  // Differs from the 0 that rows hold when no exporter was set, so the tests can see that the type
  // was taken over along with the pointer.
  int getFileExporterType() const override { return 1; }
};

// GoogleTest builds a new fixture object for each test, so what one test does to the connection
// cannot reach the next.
class Driver : public ::testing::Test, public EscapeFixture {
 protected:
  // The values differ from one another, so an answer points back to its field: 4711 can come from
  // the session number and 513 from the host ID, not the other way round.
  Driver() {
    con.m_sConnectionID = "1f";
    con.m_uSessionNumber = 4711;
    con.m_uHostID = 513;
    con.m_uLogonSequenceNumber = 99;
    con.m_nConnectAttempts = 2;
    // Differs from the host name in the parameters below because both are reported: REMOTE_ADDRESS
    // gives db1cop1, while ORIGINAL_HOSTNAME and the orig= part of the socket info give db1.
    con.m_sConnectedHostName = "db1cop1";
    con.m_params.M_sHostName = "db1";
    con.m_params.M_uLog = 16;
    con.m_config.M_uAMPCount = 24;
    con.m_config.M_sDatabaseVersion = "17.20.03.05";
    // The remote end is a bracketed IPv6 address, full of colons. Splitting it into 2001:db8::1
    // and 1025 works only if the brackets are respected and then dropped.
    con.m_socket = std::make_unique<FakeSocket>("10.0.0.5:51234", "[2001:db8::1]:1025");
  }

  // The native SQL of a text, or the driver message of its error.
  std::string native(std::string_view sText) {
    // An Error converts to true when something failed. The "error: " prefix lets one string
    // comparison cover both outcomes, and the native SQL is read only after success.
    const Error err = translate(sText);
    return err ? "error: " + driverMessage(err) : rows.m_sNativeSQL;
  }
};

// Each switch function changes its option from the default and replaces
// its clause by nothing.
TEST_F(Driver, Switches) {
  // The getter takes the fixture as its argument and reads the rows object when called, so the
  // same function serves before and after the translation.
  struct Case {
    std::string_view sClause;
    std::function<bool(const Driver&)> get;
    bool bExpected;
  };
  // A row with one clause shows that the function moves its option away from the default. A row
  // with two clauses shows that the second undoes the first, so clauses act from left to right.
  const Case aCases[] = {
      {"{fn corvanta_bypass_tx_commands}", [](const Driver& d) { return d.rows.m_bBypassTxCommands; }, true},
      {"{fn corvanta_failfast}", [](const Driver& d) { return d.rows.m_bFailFast; }, true},
      {"{fn corvanta_fake_result_sets}", [](const Driver& d) { return d.rows.m_bFakeResultSets; }, true},
      {"{fn corvanta_fake_result_sets}{fn corvanta_fake_result_sets_off}",
       [](const Driver& d) { return d.rows.m_bFakeResultSets; }, false},
      {"{fn corvanta_govern_off}", [](const Driver& d) { return d.rows.m_bIsGoverned; }, false},
      {"{fn corvanta_govern_off}{fn corvanta_govern_on}", [](const Driver& d) { return d.rows.m_bIsGoverned; }, true},
      {"{fn corvanta_manage_error_tables_off}", [](const Driver& d) { return d.rows.m_bManageErrorTables; }, false},
      {"{fn corvanta_manage_error_tables_off}{fn corvanta_manage_error_tables_on}",
       [](const Driver& d) { return d.rows.m_bManageErrorTables; }, true},
      {"{fn corvanta_nativesql}", [](const Driver& d) { return d.rows.m_bNoExecute; }, true},
      {"{fn corvanta_posixlt_on}", [](const Driver& d) { return d.rows.m_bPOSIXlt; }, true},
      {"{fn corvanta_posixlt_on}{fn corvanta_posixlt_off}", [](const Driver& d) { return d.rows.m_bPOSIXlt; }, false},
      {"{fn corvanta_send_run_startup_parcel}", [](const Driver& d) { return d.rows.m_bSendRunStartupParcel; }, true},
      {"{fn corvanta_untrusted}", [](const Driver& d) { return d.rows.m_bUntrusted; }, true},
      {"{fn corvanta_values_on}", [](const Driver& d) { return d.rows.m_bCorvantaValues; }, true},
      {"{fn corvanta_values_on}{fn corvanta_values_off}", [](const Driver& d) { return d.rows.m_bCorvantaValues; },
       false},
      {"{fn corvanta_require_bulkfill}", [](const Driver& d) { return d.rows.m_bRequireBulkfill; }, true},
      {"{fn corvanta_try_bulkfill}", [](const Driver& d) { return d.rows.m_bTryBulkfill; }, true},
      {"{fn corvanta_require_bulkdrain}", [](const Driver& d) { return d.rows.m_bRequireBulkdrain; }, true},
      {"{fn corvanta_try_bulkdrain}", [](const Driver& d) { return d.rows.m_bTryBulkdrain; }, true},
      {"{fn corvanta_provide(request_scope_send_only)}", [](const Driver& d) { return d.rows.m_bSendOnly; }, true},
      {"{fn corvanta_provide(request_scope_receive_only)}", [](const Driver& d) { return d.rows.m_bReceiveOnly; },
       true},
      {"{fn corvanta_provide(REQUEST_SCOPE_COLUMN_NAME_OFF)}", [](const Driver& d) { return d.rows.m_bColumnName; },
       false},
      {"{fn corvanta_provide(request_scope_lob_support_off)}", [](const Driver& d) { return d.rows.m_bUseLOB; },
       false},
      {"{fn corvanta_provide(request_scope_sip_support_off)}",
       [](const Driver& d) { return d.rows.m_bWantSIP || d.rows.m_bSendSIP; }, false},
  };
  // Has to be set before the rows are made. REQUEST_SCOPE_COLUMN_NAME_OFF is expected to end at
  // false, and a default of false would make the check for a change fail.
  con.m_params.M_bColumnName = true;
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.sClause));
    // Gives the default to compare with. Without new rows the value read next would be the one the
    // previous case left behind.
    newRows();
    const bool bDefault = c.get(*this);
    ASSERT_EQ(native(std::string(c.sClause) + "SELECT 1"), "SELECT 1");
    EXPECT_EQ(c.get(*this), c.bExpected);
    // The text "}{" marks a row with two clauses. Such a row ends where it began, for example
    // governed, then off, then on again, so a difference from the default is demanded of single
    // clauses only.
    if (c.sClause.find("}{") == std::string_view::npos) {
      EXPECT_NE(bDefault, c.bExpected);
    }
  }
}

TEST_F(Driver, TextArguments) {
  // Blanks around an argument are cut off, so "( _e1 )" stores "_e1". The four clauses leave
  // nothing behind, and only the x after them remains.
  ASSERT_EQ(native("{fn corvanta_error_table_1_suffix( _e1 )}{fn corvanta_error_table_2_suffix(_e2)}"
                   "{fn corvanta_error_table_database(errdb)}{fn corvanta_read_csv(/tmp/in.csv)}x"),
            "x");
  EXPECT_EQ(rows.m_sErrorTable1Suffix, "_e1");
  EXPECT_EQ(rows.m_sErrorTable2Suffix, "_e2");
  EXPECT_EQ(rows.m_sErrorTableDatabase, "errdb");
  EXPECT_EQ(rows.m_sCSVPathName, "/tmp/in.csv");
}

TEST_F(Driver, Answers) {
  // readlink writes no terminating zero, so the string is built from the length it returns.
  const std::string sProgram = [] {
    char a[4096];
    const ssize_t n = readlink("/proc/self/exe", a, sizeof a);
    return std::string(a, size_t(n));
  }();
  // An answer takes the place of its clause inside the text, as in "SELECT 24 + 1". The last row
  // also shows that function names match in either case and that empty parentheses count as no
  // arguments.
  const std::pair<std::string_view, std::string> aCases[] = {
      {"{fn corvanta_amp_count}", "24"},
      {"{fn corvanta_database_version}", "17.20.03.05"},
      {"{fn corvanta_driver_version}", corvantasql::G_sVersionNumber.get()},
      {"{fn corvanta_getloglevel}", "16"},
      {"{fn corvanta_runtime}", corvantasql::G_sRuntime},
      {"{fn corvanta_program_name}", sProgram},
      {"{fn corvanta_session_number}", "4711"},
      {"{fn corvanta_socket_info}",
       "socket orig=db1 local=10.0.0.5:51234 remote=[2001:db8::1]:1025 connectattempts=2"},
      {"SELECT {fn CORVANTA_AMP_COUNT()} + 1", "SELECT 24 + 1"},
  };
  for (const auto& [sClause, sExpected] : aCases) EXPECT_EQ(native(sClause), sExpected) << sClause;
  // Ties the test to one platform: a build for another system or processor has to change this
  // ending.
  EXPECT_THAT(corvantasql::G_sRuntime, ::testing::EndsWith(" linux amd64"));
}

TEST_F(Driver, AutoCommitSwitchesTheConnection) {
  // This first answer is the setting the connection starts with, which the steps below switch off
  // and on again.
  EXPECT_EQ(native("{fn corvanta_autocommit}"), "true");
  // The request keeps the commit choice it was created with; later
  // requests of the session get the new setting.
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_autocommit_off}{fn corvanta_autocommit}"), "false");
  // corvanta_nativesql marks its own request as not to be executed, yet the autocommit change in
  // the same text still reaches the connection.
  EXPECT_TRUE(rows.m_bNoExecute);
  EXPECT_TRUE(rows.m_bCommitRequest);
  EXPECT_FALSE(con.m_bAutoCommit);
  EXPECT_EQ(native("{fn corvanta_autocommit}"), "false");
  // These rows were made after the switch, so they start with the new setting, unlike those of the
  // request that did the switching.
  EXPECT_FALSE(rows.m_bCommitRequest);
  EXPECT_EQ(native("{fn corvanta_autocommit_on}{fn corvanta_autocommit}"), "true");
  EXPECT_TRUE(con.m_bAutoCommit);
  EXPECT_EQ(native("{fn corvanta_commit}"), "");
  EXPECT_TRUE(rows.m_bCommitRequest);
}

TEST_F(Driver, RollbackFollowsTransactionMode) {
  // Columns are the transaction mode, the default semantics reported by the database, and the
  // expected statement. ANSI and KOVA decide by themselves, so KOVA with "A" still gives ABORT.
  // DEFAULT looks at the semantics, where exactly "A" gives ROLLBACK; the lower-case "a" gives
  // ABORT like "T".
  const std::tuple<std::string_view, std::string_view, std::string_view> aCases[] = {
      {"ANSI", "", "ROLLBACK"}, {"KOVA", "A", "ABORT"},  {"DEFAULT", "A", "ROLLBACK"},
      {"DEFAULT", "T", "ABORT"}, {"DEFAULT", "a", "ABORT"},
  };
  for (const auto& [sMode, sSemantics, sExpected] : aCases) {
    con.m_params.M_sTMode = sMode;
    con.m_config.M_sDefaultTransactionSemantics = sSemantics;
    EXPECT_EQ(native("{fn corvanta_rollback}"), sExpected) << sMode << " " << sSemantics;
    EXPECT_TRUE(rows.m_bBypassTxCommands);
    // The reported mode must agree with the statement just chosen: ROLLBACK goes with ANSI and
    // ABORT with KOVA.
    EXPECT_EQ(native("{fn corvanta_provide(transaction_mode)}"), sExpected == "ROLLBACK" ? "ANSI" : "KOVA");
  }
}

TEST_F(Driver, ProvideKeys) {
  con.m_bRNPActive = true;
  con.m_gtwConfig.M_uSSOSupport = 1;
  con.m_gtwConfig.M_sQXGSSVersion = "17.20.00.05";
  // Replaces the 24 of the fixture so that the count agrees with the two AMP numbers listed next.
  con.m_config.M_uAMPCount = 2;
  con.m_config.M_auAMPNumbers = {0, 1};
  // Keys match in either case, as "governed" and "Connection_Id" show. REMOTE_ADDRESS joins the
  // connected host name and the address with a slash, leaving out brackets and port. The refresh
  // key answers with empty text because its effect is on the rows object, checked at the end of
  // this test.
  const std::pair<std::string_view, std::string> aCases[] = {
      {"HOST_ID", "513"},
      {"governed", "true"},
      {"LOCAL_PORT", "51234"},
      {"RNP_ACTIVE", "true"},
      {"LOB_SUPPORT", "true"},
      {"REMOTE_PORT", "1025"},
      {"SIP_SUPPORT", "true"},
      {"Connection_Id", "1f"},
      {"LOCAL_ADDRESS", "10.0.0.5"},
      {"REDRIVE_ACTIVE", "false"},
      {"REMOTE_ADDRESS", "db1cop1/2001:db8::1"},
      {"JAVA_CHARSET_NAME", "UTF8"},
      {"ORIGINAL_HOSTNAME", "db1"},
      {"DEFAULT_CONNECTION", "false"},
      {"USES_CHECK_WORKLOAD", "false"},
      {"SESSION_CHARSET_CODE", "191"},
      {"SESSION_CHARSET_NAME", "UTF8"},
      {"REQUEST_SCOPE_REFRESH_RSMD", ""},
  };
  for (const auto& [sKey, sExpected] : aCases)
    EXPECT_EQ(native("{fn corvanta_provide(" + std::string(sKey) + ")}"), sExpected) << sKey;

  // Only the beginning and the end of the JSON are compared. Both matches depend on the order of
  // the fields, so a field added at either end changes the expected text, while one added in the
  // middle does not.
  const std::string sGateway = native("{fn corvanta_provide(GATEWAY_CONFIG)}");
  EXPECT_THAT(sGateway, StartsWith(R"({"SSOSupport":1,"QXGSSVersion":"17.20.00.05","UTF16Credentials":false,)"));
  EXPECT_THAT(sGateway, ::testing::EndsWith(R"("OffersHTTPSPort":0,"OIDCScope":""})"));
  const std::string sConfig = native("{fn corvanta_provide(config_response)}");
  EXPECT_THAT(sConfig, StartsWith(R"({"FirstSessionNumber":0,"FirstRequestNumber":0,"MaxSessionCount":0,)"
                                  R"("IFPCount":0,"VProcs":null,"AMPCount":2,"AMPNumbers":[0,1],)"));
  EXPECT_THAT(sConfig, HasSubstr(R"("1MBExtendedResponseSupport":0,)"));
  EXPECT_THAT(sConfig, ::testing::EndsWith(R"("DatabaseVersion":"17.20.03.05","DatabaseVersionNumber":172003})"));

  rows.m_byRPO = 'E';
  newRows();
  // The starting value has to be on the rows object before translation, and native() would begin
  // with fresh rows. The text is therefore set by hand and toNativeSQL called directly, and the
  // refresh clause turns 'S' into 'B'.
  rows.m_byRPO = 'S';
  rows.m_sRequestText = "{fn corvanta_provide(request_scope_refresh_rsmd)}";
  ASSERT_FALSE(corvantasql::toNativeSQL(rows));
  EXPECT_EQ(rows.m_byRPO, 'B');
}

TEST_F(Driver, ProvideUsesCheckWorkload) {
  struct Case {
    uint8_t uCheck, uFailFast;
    bool bGovern;
    std::string_view sExpected;
  };
  // The answer is true when check workload is supported and the request is either governed or has
  // fail-fast support. Row one fails for lack of check support in spite of the rest, row three has
  // neither of the other two, and row four is carried by fail-fast value 3 alone.
  const Case aCases[] = {{0, 1, true, "false"}, {1, 0, true, "true"}, {1, 0, false, "false"}, {1, 3, false, "true"}};
  for (const Case& c : aCases) {
    con.m_config.M_uCheckWorkloadSupport = c.uCheck;
    con.m_config.M_uQXWMFailFastSupport = c.uFailFast;
    con.m_params.M_bGovern = c.bGovern;
    EXPECT_EQ(native("{fn corvanta_provide(uses_check_workload)}"), c.sExpected);
  }
}

TEST_F(Driver, ProvideWithoutSocketGivesEmptyAddresses) {
  // A connection without a socket is no error here: ports come out empty, REMOTE_ADDRESS keeps the
  // host name and its slash, and the socket info prints <nil> for both ends.
  con.m_socket.reset();
  EXPECT_EQ(native("{fn corvanta_provide(LOCAL_PORT)}"), "");
  EXPECT_EQ(native("{fn corvanta_provide(REMOTE_ADDRESS)}"), "db1cop1/");
  EXPECT_EQ(native("{fn corvanta_socket_info}"), "socket orig=db1 local=<nil> remote=<nil> connectattempts=2");
  // Neither address can be split into host and port: "::1:80" has several colons but no brackets,
  // and the other has no colon. Both answers are therefore empty and only the bar between the
  // clauses remains.
  con.m_socket = std::make_unique<FakeSocket>("::1:80", "host-without-port");
  EXPECT_EQ(native("{fn corvanta_provide(LOCAL_ADDRESS)}|{fn corvanta_provide(REMOTE_PORT)}"), "|");
}

TEST_F(Driver, ProvideUnknownKeyNamesTheArgumentAsWritten) {
  // The argument appears without its surrounding blanks but in its own lower case, while the
  // function name is shown in upper case.
  EXPECT_EQ(native("{fn corvanta_provide( host_idx )}"),
            "error: Unrecognized argument host_idx for escape function CORVANTA_PROVIDE");
  EXPECT_EQ(native("{fn corvanta_provide()}"),
            "error: Escape function corvanta_provide expected 1 argument(s) but 0 argument(s) were provided");
}

TEST_F(Driver, NumericArguments) {
  // Holds the limits of the ranges: 4294967295 is the largest 32-bit value and
  // 18446744073709551615 the largest 64-bit one. Zero is accepted as a timeout.
  ASSERT_EQ(native("{fn corvanta_error_query_count(7)}{fn corvanta_error_query_interval(250)}"
                   "{fn corvanta_sessions(4294967295)}{fn corvanta_request_timeout(0)}"
                   "{fn corvanta_rows_handle(18446744073709551615)}"),
            "");
  EXPECT_EQ(rows.m_uErrorQueryCount, 7u);
  EXPECT_EQ(rows.m_uErrorQueryInterval, 250u);
  EXPECT_EQ(rows.m_uSessions, 4294967295u);
  EXPECT_EQ(rows.m_uRequestTimeout, 0u);
  EXPECT_EQ(rows.m_uRowsHandle, 18446744073709551615u);

  // The session count and the rows handle are one above their largest value. The rest show that
  // letters, fractions, a sign, even a plus, and two numbers split by a blank are refused too,
  // with the same message.
  const std::pair<std::string_view, std::string_view> aBad[] = {
      {"{fn corvanta_error_query_count(x)}", "CORVANTA_ERROR_QUERY_COUNT"},
      {"{fn corvanta_error_query_interval(1.5)}", "CORVANTA_ERROR_QUERY_INTERVAL"},
      {"{fn corvanta_sessions(4294967296)}", "CORVANTA_SESSIONS"},
      {"{fn corvanta_request_timeout(-1)}", "CORVANTA_REQUEST_TIMEOUT"},
      {"{fn corvanta_request_timeout(+1)}", "CORVANTA_REQUEST_TIMEOUT"},
      {"{fn corvanta_rows_handle(18446744073709551616)}", "CORVANTA_ROWS_HANDLE"},
      {"{fn corvanta_rows_handle(1 2)}", "CORVANTA_ROWS_HANDLE"},
  };
  for (const auto& [sClause, sFunction] : aBad)
    EXPECT_EQ(native(sClause), "error: Escape function " + std::string(sFunction) + " requires numeric argument")
        << sClause;

  // The parse error is the cause.
  const Error err = translate("{fn corvanta_sessions(4294967296)}");
  EXPECT_THAT(err.text(), HasSubstr("\nCaused by parsing \"4294967296\": value out of range"));
  EXPECT_THAT(translate("{fn corvanta_sessions(abc)}").text(), HasSubstr("Caused by parsing \"abc\": invalid syntax"));
}

// The binding layer's handle comes first; one in the host's own text
// after it cannot move the request to another handle.
TEST_F(Driver, RowsHandleIsNamedOnce) {
  // Naming the same handle twice is accepted, even with SQL between the two clauses; only a
  // different number is a conflict.
  EXPECT_EQ(native("{fn corvanta_rows_handle(7)}SELECT 1{fn corvanta_rows_handle(7)}"), "SELECT 1");
  EXPECT_EQ(rows.m_uRowsHandle, 7u);
  EXPECT_EQ(native("{fn corvanta_rows_handle(7)}{fn corvanta_rows_handle(3)}SELECT 1"),
            "error: Escape function CORVANTA_ROWS_HANDLE may name only one rows handle, but names 3 after 7");
  // Zero counts as a handle of its own here, not as "none given", so it clashes with the 7 before
  // it.
  EXPECT_EQ(native("{fn corvanta_rows_handle(7)}SELECT {fn corvanta_rows_handle(0)}"),
            "error: Escape function CORVANTA_ROWS_HANDLE may name only one rows handle, but names 0 after 7");
}

TEST_F(Driver, OneLetterOptions) {
  ASSERT_EQ(native("{fn corvanta_rpo(e)}{fn corvanta_lobselect(S)}{fn corvanta_clobtranslate(U)}"), "");
  EXPECT_EQ(rows.m_byRPO, 'e');  // stored as written
  EXPECT_EQ(rows.m_byLOBSelect, 'S');
  EXPECT_EQ(rows.m_byCLOBTranslate, 'U');
  // The argument is measured in bytes: \xC3\xA9 is one character but two bytes and is refused like
  // EE. Blanks alone are no argument at all, so that case fails on the count instead.
  const std::pair<std::string_view, std::string_view> aBad[] = {
      {"{fn corvanta_rpo(EE)}", "Invalid argument EE for escape function CORVANTA_RPO"},
      {"{fn corvanta_lobselect(\xC3\xA9)}", "Invalid argument \xC3\xA9 for escape function CORVANTA_LOBSELECT"},
      {"{fn corvanta_clobtranslate(  )}",
       "Escape function corvanta_clobtranslate expected 1 argument(s) but 0 argument(s) were provided"},
      {"{fn corvanta_agkr(no)}", "Invalid argument no for escape function CORVANTA_AGKR"},
  };
  for (const auto& [sClause, sExpected] : aBad) EXPECT_EQ(native(sClause), "error: " + std::string(sExpected));
}

// Calls the validator directly, without a connection or rows, so it can also check the delimiter
// returned next to a refusal.
TEST(FieldDelimiter, Rule) {
  struct Case {
    std::string_view sArg;
    bool bValid;
    std::string_view sDelimiter;
  };
  // A delimiter is one character between two equal quotes, and a quote inside may be doubled or
  // single: both '''' and ''' give one quote. Line feed, carriage return and the replacement
  // character are refused but still returned, and the invalid byte \xff comes back as the
  // replacement character. Where the form itself is wrong, as with unequal quotes or two letters,
  // the returned text is empty.
  const Case aCases[] = {
      {"''''", true, "'"},
      {"\"\"\"\"", true, "\""},
      {"'|'", true, "|"},
      {"\";\"", true, ";"},
      {"'\t'", true, "\t"},
      {"'\xC3\xA9'", true, "\xC3\xA9"},
      {"'\xF0\x9F\x98\x80'", true, "\xF0\x9F\x98\x80"},
      {"'\n'", false, "\n"},
      {"'\r'", false, "\r"},
      {"'\xEF\xBF\xBD'", false, "\xEF\xBF\xBD"},
      {"'\xff'", false, "\xEF\xBF\xBD"},
      {"'ab'", false, ""},
      {"'|\"", false, ""},
      {"|", false, ""},
      {"x|x", false, ""},
      {"''", false, ""},
      {"", false, ""},
      {"'''", true, "'"},
  };
  for (const Case& c : aCases) {
    const auto [bValid, sDelimiter] = corvantasql::validateFieldDelimiter(c.sArg);
    EXPECT_EQ(bValid, c.bValid) << c.sArg;
    EXPECT_EQ(sDelimiter, c.sDelimiter) << c.sArg;
  }
}

TEST_F(Driver, FieldDelimiters) {
  ASSERT_EQ(native("{fn corvanta_field_sep('|')}{fn corvanta_field_quote('''')}"), "");
  EXPECT_EQ(rows.m_sFieldSeparator, "|");
  EXPECT_EQ(rows.m_sFieldQuote, "'");
  // Works only because this request starts from new rows. Had the quote character ' of the request
  // above lasted, separator and quote would be equal and the translation would fail.
  EXPECT_EQ(native("{fn corvanta_field_sep('''')}"), "");
  EXPECT_EQ(rows.m_sFieldSeparator, "'");
  EXPECT_EQ(native("{fn corvanta_field_quote('ab')}"),
            "error: Escape function CORVANTA_FIELD_QUOTE has invalid argument 'ab'");
  EXPECT_EQ(native("{fn corvanta_field_sep('\xEF\xBF\xBD')}"),
            "error: Escape function CORVANTA_FIELD_SEP has invalid argument '\xEF\xBF\xBD'");
  // A control character is written as an escape in the message, so the line feed shows as \x0a,
  // while the replacement character above is shown unchanged.
  EXPECT_EQ(native("{fn corvanta_field_sep('\n')}"),
            "error: Escape function CORVANTA_FIELD_SEP has invalid argument '\\x0a'");
}

TEST_F(Driver, SameQuoteAndSeparatorFail) {
  const std::string_view kSame =
      "error: [Error 550] Different values must be specified for the field quote and field separator characters, "
      "but the same value %v was used";
  auto expected = [&](std::string_view s) { return plat::Sprintf(kSame, s); };
  // Clashes with the default quote, and the next case with the default separator: naming one of
  // the two is enough to fail if it equals the other's default.
  EXPECT_EQ(native("{fn corvanta_field_sep('\"')}"), expected("\""));
  EXPECT_EQ(native("{fn corvanta_field_quote(',')}"), expected(","));
  // Equal values that come from the connection parameters fail even a request without clauses. A
  // clause that changes one of them makes the request pass, so the comparison is made after the
  // clauses have been applied.
  con.m_params.M_sFieldQuote = ";";
  con.m_params.M_sFieldSeparator = ";";
  EXPECT_EQ(native("SELECT 1"), expected(";"));
  EXPECT_EQ(native("{fn corvanta_field_sep('|')}SELECT 1"), "SELECT 1");
}

TEST_F(Driver, SetFileExporter) {
  auto drain = std::make_shared<FakeDrain>();
  auto fill = std::make_shared<FakeFill>();
  con.m_mapRequestToManager["SELECT a, b FROM t"] = drain;
  con.m_mapRequestToManager["INSERT INTO t VALUES (?, ?)"] = fill;

  // The argument is a whole query and is looked up as one text: its comma does not split it, and
  // the blanks at its ends are dropped before the search.
  ASSERT_EQ(native("{fn corvanta_set_file_exporter( SELECT a, b FROM t )}"), "");
  // Compares addresses, which is all the fake exporter can offer.
  EXPECT_EQ(rows.m_fileExporter, drain->exporter);
  EXPECT_EQ(rows.m_nFileExporterType, 1);

  // Once set, a further clause changes nothing, not even a failing look-up.
  ASSERT_EQ(native("{fn corvanta_set_file_exporter(SELECT a, b FROM t)}{fn corvanta_set_file_exporter(nothing)}"), "");
  EXPECT_EQ(rows.m_fileExporter, drain->exporter);

  // A Bulkfill job is no exporter's owner: ignored.
  ASSERT_EQ(native("{fn corvanta_set_file_exporter(INSERT INTO t VALUES (?, ?))}"), "");
  EXPECT_FALSE(rows.m_fileExporter);
  EXPECT_EQ(rows.m_nFileExporterType, 0);

  // A query with no job registered is an error, unlike one whose job turns out to be a Bulkfill.
  EXPECT_EQ(native("{fn corvanta_set_file_exporter(SELECT c FROM t)}"),
            "error: Escape function CORVANTA_SET_FILE_EXPORTER is unable to retrieve the BulkdrainManager "
            "associated with the query 'SELECT c FROM t'");
}

// Adds a temporary directory and an installed CSV export. The export is set without naming a
// connection, so it is shared by the process, and the destructor has to clear it or later tests
// would find it still there.
class DriverFiles : public Driver {
 protected:
  DriverFiles() {
    // mkdtemp overwrites the X characters with the name it chose, so it needs a writable array and
    // not a pointer to a literal.
    char a[] = "/tmp/cvt-escape-XXXXXX";
    const char* p = mkdtemp(a);
    EXPECT_NE(p, nullptr);
    m_sDir = p ? p : "/tmp";
    corvantasql::installCSVExport();
  }
  ~DriverFiles() override {
    corvantasql::setResultSetExport(nullptr);
    // rmdir removes only an empty directory, so the files have to go first. A test that writes
    // under another name must add it to this list. Unlinking a file that was not made just returns
    // an error, which is ignored.
    for (const char* s : {"/out.csv", "/kept.csv"}) unlink((m_sDir + s).c_str());
    rmdir(m_sDir.c_str());
  }
  static bool exists(const std::string& s) {
    struct stat st;
    return stat(s.c_str(), &st) == 0;
  }
  std::string m_sDir;
};

TEST_F(DriverFiles, WriteCSVChecksTheFileWithoutTruncating) {
  const std::string sKept = m_sDir + "/kept.csv";
  // The stream is a temporary, closed at the end of the statement, so its bytes are in the file
  // before the translation opens it.
  std::ofstream(sKept) << "a,b\n";
  ASSERT_EQ(native("{fn corvanta_write_csv(" + sKept + ")}SELECT 1"), "SELECT 1");
  EXPECT_EQ(rows.m_sExportPathName, sKept);
  EXPECT_EQ(rows.m_nFileExporterType, 1);
  std::stringstream ss;
  ss << std::ifstream(sKept).rdbuf();
  EXPECT_EQ(ss.str(), "a,b\n");

  const std::string sNew = m_sDir + "/out.csv";
  // A file that does not exist yet is created by the check itself, during translation.
  ASSERT_EQ(native("{fn corvanta_write_csv(" + sNew + ")}SELECT 1"), "SELECT 1");
  EXPECT_TRUE(exists(sNew));
}

// Without an export the request would run, and commit, before it found
// nowhere to write its result: it fails first, and no file is made.
TEST_F(DriverFiles, WriteCSVWithoutAnExportFailsBeforeTheFileIsMade) {
  // Takes back what the fixture constructor installed; the destructor clearing it once more does
  // no harm.
  corvantasql::setResultSetExport(nullptr);
  const std::string sNew = m_sDir + "/out.csv";
  EXPECT_EQ(native("{fn corvanta_write_csv(" + sNew + ")}SELECT 1"),
            "error: Writing result sets to a file is not available");
  EXPECT_FALSE(exists(sNew));
}

TEST_F(DriverFiles, WriteCSVToADirectoryFailsBeforeTheRequest) {
  // The directory exists but cannot be opened as a file for writing, so existence alone does not
  // satisfy the check.
  EXPECT_EQ(native("{fn corvanta_write_csv(" + m_sDir + ")}SELECT 1"),
            "error: [Error 548] Escape function CORVANTA_WRITE_CSV specifies an inaccessible file " + m_sDir);
}

TEST_F(DriverFiles, WriteCSVWithNativeSQLExportsNothing) {
  const std::string sNew = m_sDir + "/out.csv";
  // A request that is not to be executed has no result to write, so the path is not kept, the
  // exporter type stays 0 and no file is created.
  ASSERT_EQ(native("{fn corvanta_nativesql}{fn corvanta_write_csv(" + sNew + ")}SELECT 1"), "SELECT 1");
  EXPECT_EQ(rows.m_sExportPathName, "");
  EXPECT_EQ(rows.m_nFileExporterType, 0);
  EXPECT_FALSE(exists(sNew));
}

TEST_F(DriverFiles, WriteCSVToAnInaccessibleFileFails) {
  // The parent directory does not exist and is not created on the way, so opening the file fails.
  const std::string sBad = m_sDir + "/missing/out.csv";
  const Error err = translate("{fn corvanta_write_csv(" + sBad + ")}SELECT 1");
  ASSERT_TRUE(err);
  EXPECT_EQ(driverMessage(err), "[Error 548] Escape function CORVANTA_WRITE_CSV specifies an inaccessible file " + sBad);
  EXPECT_THAT(err.text(), HasSubstr("Caused by open " + sBad + ": No such file or directory"));
}

TEST_F(Driver, AutoGeneratedKeys) {
  EXPECT_EQ(native("{fn corvanta_agkr(S)}INSERT"), "error: Database does not support Auto-Generated Key Retrieval (AGKR)");
  // Support is not read as "anything but zero": 2 is refused like the unset value before it, and 1
  // is accepted.
  con.m_config.M_uAGKRSupport = 2;
  EXPECT_EQ(native("{fn corvanta_agkr(S)}INSERT"), "error: Database does not support Auto-Generated Key Retrieval (AGKR)");
  con.m_config.M_uAGKRSupport = 1;
  EXPECT_EQ(native("{fn corvanta_agkr(S)}INSERT"), "INSERT");
  EXPECT_EQ(rows.m_byAGKR, 'S');
  // The clash with a bulk job is found whichever clause comes first, and for the try form as well
  // as the require form, as this case and the next show.
  EXPECT_EQ(native("{fn corvanta_agkr(S)}{fn corvanta_try_bulkfill}INSERT"),
            "error: Auto-Generated Key Retrieval (AGKR) cannot be used with Bulkfill");
  EXPECT_EQ(native("{fn corvanta_require_bulkdrain}{fn corvanta_agkr(S)}INSERT"),
            "error: Auto-Generated Key Retrieval (AGKR) cannot be used with Bulkdrain");
  // Without the option nothing is checked.
  con.m_config.M_uAGKRSupport = 0;
  EXPECT_EQ(native("{fn corvanta_try_bulkfill}INSERT"), "INSERT");
}

TEST_F(Driver, LogonSequenceNumber) {
  EXPECT_EQ(native("{fn corvanta_logon_sequence_number}"),
            "error: Escape function corvanta_nativesql is required with escape function "
            "corvanta_logon_sequence_number");
  EXPECT_EQ(native("{fn corvanta_nativesql}"), "");
  // With no query text after the clauses, the answer is the number of this session itself, 99 from
  // the fixture.
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_logon_sequence_number}"), "99");
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_logon_sequence_number}{fn corvanta_get_errors}"),
            "error: Escape functions corvanta_logon_sequence_number and corvanta_get_errors cannot be used together");
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_logon_sequence_number}{fn corvanta_get_warnings}"),
            "error: Escape functions corvanta_logon_sequence_number and corvanta_get_warnings cannot be used together");

  // The fake merely points at this local connection, so it has to stay alive through the calls
  // below.
  corvantaConnection control;
  control.m_uLogonSequenceNumber = 12345;
  auto drain = std::make_shared<FakeDrain>();
  drain->pControl = &control;
  con.m_mapRequestToManager["SELECT * FROM t"] = drain;
  // Query text after the clauses switches the answer from this session to the control session of
  // the job found for that text: 12345 instead of 99. The blanks around the text are cut off
  // before the look-up.
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_logon_sequence_number}  SELECT * FROM t "), "12345");
  drain->bConnected = false;
  // A job that is no longer connected and a query without a job both give empty text. Neither is
  // an error, and neither falls back to the 99 of this session.
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_logon_sequence_number}SELECT * FROM t"), "");
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_logon_sequence_number}SELECT 2"), "");
}

TEST_F(Driver, ErrorsOfAnEarlierRequest) {
  // Errors are kept under the exact text of the request that caused them. The answer joins them
  // with line feeds, and a text with no entry gives an empty answer.
  con.m_mapRequestToErrors["INSERT INTO t VALUES (?)"] = {"first", "second"};
  EXPECT_EQ(native("{fn corvanta_get_errors}INSERT INTO t VALUES (?)"),
            "error: Escape function corvanta_nativesql is required with escape function corvanta_get_errors");
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_get_errors}INSERT INTO t VALUES (?)"), "first\nsecond");
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_get_errors}SELECT 1"), "");
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_get_errors}{fn corvanta_get_warnings}"),
            "error: Escape functions corvanta_get_errors and corvanta_get_warnings cannot be used together");
}

TEST_F(Driver, WarningsOfABulkJob) {
  auto fill = std::make_shared<FakeFill>();
  fill->asWarnings = {"w1", "w2"};
  fill->bConnected = false;  // answered whether connected or not
  con.m_mapRequestToManager["INSERT INTO t VALUES (?)"] = fill;
  EXPECT_EQ(native("{fn corvanta_get_warnings}INSERT INTO t VALUES (?)"),
            "error: Escape function corvanta_nativesql is required with escape function corvanta_get_warnings");
  // The blank before INSERT is not part of the key, so the job is still found.
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_get_warnings} INSERT INTO t VALUES (?)"), "w1\nw2");
  EXPECT_EQ(native("{fn corvanta_nativesql}{fn corvanta_get_warnings}SELECT 1"), "");
}

TEST_F(Driver, CountErrors) {
  EXPECT_EQ(native("{fn corvanta_amp_count(1)}"),
            "error: Escape function corvanta_amp_count expected 0 argument(s) but 1 argument(s) were provided");
  // A comma in a file name splits it.
  EXPECT_EQ(native("{fn corvanta_read_csv(/tmp/a,b.csv)}"),
            "error: Escape function corvanta_read_csv expected 1 argument(s) but 2 argument(s) were provided");
  EXPECT_EQ(native("{fn corvanta_parameter(1)}"),
            "error: Escape function corvanta_parameter expected 2 argument(s) but 1 argument(s) were provided");
}

// A quote or comment opener inside a file name opens a string or comment.
TEST_F(Driver, FileNamesAreScannedLikeTheRest) {
  // The apostrophe starts a string that runs to the end of the text, so the closing brace counts
  // as part of it. In the next case the two dashes hide the rest of their line, and after the line
  // feed no brace follows.
  EXPECT_EQ(native("{fn corvanta_read_csv(/tmp/it's.csv)}"), "error: Missing escape syntax character }");
  EXPECT_EQ(native("{fn corvanta_read_csv(/tmp/a--b.csv)}\nSELECT 1"),
            "error: Missing escape syntax character }");
}

TEST(DriverTable, NamesFollowTheRecognisers) {
  const auto tbl = corvantasql::driverEscapeFunctions();
  // Has to stop the test on failure, because the loop below uses one index for both tables and
  // would run past the end of the shorter one.
  ASSERT_EQ(tbl.size(), corvantasql::kDriverEscapeNames.size());
  for (size_t i = 0; i < tbl.size(); ++i) EXPECT_EQ(tbl[i].sName, corvantasql::kDriverEscapeNames[i]);
  // Pins a position, not just a name: inserting an entry ahead of this one moves it away from 51
  // and fails here, even if both tables were changed alike.
  EXPECT_EQ(tbl[51].sName, "CORVANTA_PARAMETER");
  EXPECT_EQ(tbl.front().sName, "CORVANTA_AMP_COUNT");
  EXPECT_EQ(tbl.back().sName, "CORVANTA_PROVIDE");
}

}  // namespace
}  // namespace escape_test
