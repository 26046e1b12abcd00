// The driver escape functions.
#include "corvantasql/escape/escape_driver.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/escape/escape_patterns.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/os_helpers.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/base/text_utf8.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/vocab.h"

namespace corvantasql {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// Decimal digits only, not empty, within the largest value.
plat::Result<uint64_t> parseDecimal(std::string_view s, uint64_t uMax) {
  // Without this test an empty argument would pass through the loop and be read as 0.
  if (s.empty()) return {0, plat::Errorf("parsing %q: invalid syntax", s)};
  uint64_t u = 0;
  // Overflow is only noted, and the scan goes on, so a bad character later in the text is still
  // reported as invalid syntax rather than as out of range.
  bool bRange = false;
  for (char c : s) {
    // Signs, blanks and decimal points fail here too, so "+5" and "-1" are both invalid.
    if (c < '0' || c > '9') return {0, plat::Errorf("parsing %q: invalid syntax", s)};
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so u cannot wrap. With a largest value of 4294967295 and u at
    // 429496729, the digit 5 gives a limit of 429496729 and passes, while 6 gives 429496728 and is
    // out of range.
    if (u > (uMax - d) / 10) bRange = true;
    if (!bRange) u = u * 10 + d;
  }
  // The largest value comes back along with the error, so callers must look at err before using
  // the number.
  if (bRange) return {uMax, plat::Errorf("parsing %q: value out of range", s)};
  return {u, Error()};
}

// Host and port of an address text, split at the last colon, an IPv6 host
// without its brackets; both empty when the text has no such form.
struct HostPort {
  std::string sHost;
  std::string sPort;
};

// For "[::1]:1025" the last colon is at 5 and the bracket closes at 4, which gives host "::1" and
// port "1025". The port is not checked to be a number.
HostPort splitHostPort(std::string_view s) {
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return {};
  std::string_view host;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    const size_t end = s.find(']');
    // The closing bracket must stand directly before the last colon; "[::1]" alone has its last
    // colon inside the brackets and gives two empty parts.
    if (end == std::string_view::npos || end + 1 != i) return {};
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    // A host with colons needs brackets, because "::1:1025" does not show where the host ends.
    if (host.find(':') != std::string_view::npos) return {};
  }
  // Looks for stray brackets in the rest of the text. j and k start behind the pair already
  // accepted, or at 0 when there was none.
  if (s.find('[', j) != std::string_view::npos) return {};
  if (s.find(']', k) != std::string_view::npos) return {};
  return {std::string(host), std::string(s.substr(i + 1))};
}

// Empty without a socket; splitHostPort then gives an empty host and port, so the address queries
// answer with empty text instead of failing.
std::string localAddrText(const corvantaConnection& con) { return con.m_socket ? con.m_socket->localAddr() : ""; }
std::string remoteAddrText(const corvantaConnection& con) { return con.m_socket ? con.m_socket->remoteAddr() : ""; }

// ANSI transaction semantics: "tmode" ANSI, or DEFAULT on a database whose
// default semantics are ANSI.
bool isANSIMode(const corvantaConnection& con) {
  // Decides between ROLLBACK and ABORT in escRollback and gives the TRANSACTION_MODE answer of
  // escProvide.
  const std::string& sMode = con.m_params.M_sTMode;
  return sMode == "ANSI" || (sMode == "DEFAULT" && con.m_config.M_sDefaultTransactionSemantics == "A");
}

std::string decimal(uint64_t u) { return plat::Sprintf("%v", u); }

// ---- the functions, in dispatch order ----

std::string escAmpCount(EscapeCall& c) { return decimal(c.con.m_config.M_uAMPCount); }
// Changes the session, not just this request, so the setting stays in force for later requests on
// the connection. The switches that write to c.rows belong to the one request.
std::string escAutocommitOff(EscapeCall& c) {
  c.con.m_bAutoCommit = false;
  return {};
}
std::string escAutocommitOn(EscapeCall& c) {
  c.con.m_bAutoCommit = true;
  return {};
}
std::string escAutocommit(EscapeCall& c) { return boolText(c.con.m_bAutoCommit); }
// A request-level switch like the ones that follow: it records the wish in the rows and returns
// empty text. Acting on the flag is left to the code that runs the request.
std::string escBypassTxCommands(EscapeCall& c) {
  c.rows.m_bBypassTxCommands = true;
  return {};
}
std::string escCommit(EscapeCall& c) {
  c.rows.m_bCommitRequest = true;
  return {};
}
std::string escDatabaseVersion(EscapeCall& c) { return c.con.m_config.M_sDatabaseVersion; }
std::string escDriverVersion(EscapeCall&) { return G_sVersionNumber.get(); }
std::string escFailfast(EscapeCall& c) {
  c.rows.m_bFailFast = true;
  return {};
}
std::string escFakeResultSetsOff(EscapeCall& c) {
  c.rows.m_bFakeResultSets = false;
  return {};
}
std::string escFakeResultSets(EscapeCall& c) {
  c.rows.m_bFakeResultSets = true;
  return {};
}
std::string escGetloglevel(EscapeCall& c) { return decimal(c.con.m_params.M_uLog); }
std::string escRuntime(EscapeCall&) { return G_sRuntime; }
std::string escGovernOff(EscapeCall& c) {
  c.rows.m_bIsGoverned = false;
  return {};
}
std::string escGovernOn(EscapeCall& c) {
  c.rows.m_bIsGoverned = true;
  return {};
}
std::string escLogonSequenceNumber(EscapeCall& c) {
  c.rows.m_bLSN = true;
  return {};
}
std::string escManageErrorTablesOff(EscapeCall& c) {
  c.rows.m_bManageErrorTables = false;
  return {};
}
std::string escManageErrorTablesOn(EscapeCall& c) {
  c.rows.m_bManageErrorTables = true;
  return {};
}
// runEscapeCrossChecks depends on this flag: the logon sequence number, get_errors and
// get_warnings functions are refused without it, and a requested CSV export is dropped when it is
// set.
std::string escNativesql(EscapeCall& c) {
  c.rows.m_bNoExecute = true;
  return {};
}
std::string escPosixltOff(EscapeCall& c) {
  c.rows.m_bPOSIXlt = false;
  return {};
}
std::string escPosixltOn(EscapeCall& c) {
  c.rows.m_bPOSIXlt = true;
  return {};
}
std::string escProgramName(EscapeCall& c) { return getOSProgramName(c.con); }
std::string escSendRunStartupParcel(EscapeCall& c) {
  c.rows.m_bSendRunStartupParcel = true;
  return {};
}
std::string escSessionNumber(EscapeCall& c) { return decimal(c.con.m_uSessionNumber); }
std::string escUntrusted(EscapeCall& c) {
  c.rows.m_bUntrusted = true;
  return {};
}
std::string escValuesOff(EscapeCall& c) {
  c.rows.m_bCorvantaValues = false;
  return {};
}
std::string escValuesOn(EscapeCall& c) {
  c.rows.m_bCorvantaValues = true;
  return {};
}
// The argument is stored as given; neither the suffixes nor the error table database name is
// checked here.
std::string escErrorTable1Suffix(EscapeCall& c) {
  c.rows.m_sErrorTable1Suffix = c.a1();
  return {};
}
std::string escErrorTable2Suffix(EscapeCall& c) {
  c.rows.m_sErrorTable2Suffix = c.a1();
  return {};
}
std::string escErrorTableDatabase(EscapeCall& c) {
  c.rows.m_sErrorTableDatabase = c.a1();
  return {};
}
std::string escGetErrors(EscapeCall& c) {
  c.rows.m_bGetErrors = true;
  return {};
}
std::string escGetWarnings(EscapeCall& c) {
  c.rows.m_bGetWarnings = true;
  return {};
}
// The require and try forms set separate flags, for Bulkfill as for Bulkdrain, and neither clears
// the other. runEscapeCrossChecks treats both forms alike when it refuses them together with AGKR.
std::string escRequireBulkfill(EscapeCall& c) {
  c.rows.m_bRequireBulkfill = true;
  return {};
}
std::string escTryBulkfill(EscapeCall& c) {
  c.rows.m_bTryBulkfill = true;
  return {};
}
std::string escRequireBulkdrain(EscapeCall& c) {
  c.rows.m_bRequireBulkdrain = true;
  return {};
}
std::string escTryBulkdrain(EscapeCall& c) {
  c.rows.m_bTryBulkdrain = true;
  return {};
}

// An unsigned 32-bit decimal argument into `field`; the function's error,
// with the parse error as cause, otherwise.
void setUint32(EscapeCall& c, uint32_t& field, std::string_view sFunction) {
  // The range is that of the 32-bit field, so the cast below loses nothing: 4294967295 is stored,
  // and 4294967296 is an error that leaves the field as it was.
  const auto r = parseDecimal(c.a1(), std::numeric_limits<uint32_t>::max());
  if (r.err) {
    c.err = c.con.makeDriverError(r.err, "Escape function %v requires numeric argument", sFunction);
    return;
  }
  field = uint32_t(r.value);
}

// This function and the other numeric ones return empty text whether or not the argument parsed; a
// failure travels only in c.err.
std::string escErrorQueryCount(EscapeCall& c) {
  setUint32(c, c.rows.m_uErrorQueryCount, "CORVANTA_ERROR_QUERY_COUNT");
  return {};
}
std::string escErrorQueryInterval(EscapeCall& c) {
  setUint32(c, c.rows.m_uErrorQueryInterval, "CORVANTA_ERROR_QUERY_INTERVAL");
  return {};
}
// The file is opened when the request is dispatched.
std::string escReadCSV(EscapeCall& c) {
  c.rows.m_sCSVPathName = c.a1();
  return {};
}
// The file is checked after translation and written when the request's
// result sets are exported.
std::string escWriteCSV(EscapeCall& c) {
  c.rows.m_sExportPathName = c.a1();
  // Type 1 stands for CSV: runEscapeCrossChecks names CORVANTA_WRITE_CSV in its error for this
  // value, and resets it to 0 when the export is dropped.
  c.rows.m_nFileExporterType = 1;
  return {};
}
std::string escFieldSep(EscapeCall& c) {
  // The argument arrives with its quotes, so ';' in single quotes sets a semicolon. That the
  // separator differs from the quote character is tested later in runEscapeCrossChecks, once both
  // functions have had their turn.
  auto [bValid, sDelimiter] = validateFieldDelimiter(c.a1());
  c.rows.m_sFieldSeparator = std::move(sDelimiter);
  if (!bValid) c.err = c.con.makeDriverError(Error(), "Escape function CORVANTA_FIELD_SEP has invalid argument %v", c.a1());
  return {};
}
std::string escFieldQuote(EscapeCall& c) {
  auto [bValid, sDelimiter] = validateFieldDelimiter(c.a1());
  c.rows.m_sFieldQuote = std::move(sDelimiter);
  if (!bValid)
    c.err = c.con.makeDriverError(Error(), "Escape function CORVANTA_FIELD_QUOTE has invalid argument %v", c.a1());
  return {};
}
// Takes over the CSV writer of the Bulkdrain job that runs the request text
// given as the argument, so that an export session writes into the job's
// file.
std::string escSetFileExporter(EscapeCall& c) {
  // A request that already has an exporter keeps it, and the argument is then not looked up at
  // all.
  if (c.rows.m_fileExporter) return {};
  // The key is the whole argument text, since a request may itself contain commas. It must match
  // the text under which the job was recorded.
  const auto it = c.con.m_mapRequestToManager.find(std::string(c.sAllArgs));
  if (it == c.con.m_mapRequestToManager.end()) {
    c.err = c.con.makeDriverError(
        Error(),
        "Escape function CORVANTA_SET_FILE_EXPORTER is unable to retrieve the BulkdrainManager associated with "
        "the query '%v'",
        c.sAllArgs);
    return {};
  }
  // The map also holds jobs of other kinds. For one that is not a Bulkdrain the cast gives null,
  // and the request goes on without an exporter and without an error.
  if (const auto* pDrain = dynamic_cast<const bulkdrainManager*>(it->second.get())) {
    c.rows.m_fileExporter = pDrain->getFileExporter();
    c.rows.m_nFileExporterType = pDrain->getFileExporterType();
  }
  return {};
}
std::string escSessions(EscapeCall& c) {
  setUint32(c, c.rows.m_uSessions, "CORVANTA_SESSIONS");
  return {};
}
std::string escRollback(EscapeCall& c) {
  // The flag is set together with the returned statement, so the rollback request bypasses the
  // driver's transaction commands.
  c.rows.m_bBypassTxCommands = true;
  return isANSIMode(c.con) ? "ROLLBACK" : "ABORT";
}
std::string escRequestTimeout(EscapeCall& c) {
  setUint32(c, c.rows.m_uRequestTimeout, "CORVANTA_REQUEST_TIMEOUT");
  return {};
}
std::string escRowsHandle(EscapeCall& c) {
  const auto r = parseDecimal(c.a1(), std::numeric_limits<uint64_t>::max());
  if (r.err) {
    c.err = c.con.makeDriverError(r.err, "Escape function CORVANTA_ROWS_HANDLE requires numeric argument");
  } else if (c.rows.m_uRowsHandle != 0 && c.rows.m_uRowsHandle != r.value) {
    // The binding layer puts the request's handle first; a second one in
    // the host's own text must not move the request to another handle.
    c.err = c.con.makeDriverError(Error(), "Escape function CORVANTA_ROWS_HANDLE may name only one rows handle, "
                                           "but names %v after %v",
                                  r.value, c.rows.m_uRowsHandle);
  } else {
    // Zero means that no handle has been set yet. Naming 7 twice is accepted, while 8 after 7 is
    // refused above and 7 stays in place.
    c.rows.m_uRowsHandle = r.value;
  }
  return {};
}

// A one-letter option: exactly one byte, stored as written.
void setOneByte(EscapeCall& c, uint8_t& field, std::string_view sFunction) {
  // Counts bytes, not characters: a letter outside ASCII takes two or more bytes in UTF-8 and is
  // refused. Which letters make sense for the option is not checked here.
  if (c.a1().size() != 1) {
    c.err = c.con.makeDriverError(Error(), "Invalid argument %v for escape function %v", c.a1(), sFunction);
    return;
  }
  field = uint8_t(c.a1()[0]);
}

std::string escRPO(EscapeCall& c) {
  setOneByte(c, c.rows.m_byRPO, "CORVANTA_RPO");
  return {};
}
std::string escLOBSelect(EscapeCall& c) {
  setOneByte(c, c.rows.m_byLOBSelect, "CORVANTA_LOBSELECT");
  return {};
}
std::string escCLOBTranslate(EscapeCall& c) {
  setOneByte(c, c.rows.m_byCLOBTranslate, "CORVANTA_CLOBTRANSLATE");
  return {};
}
std::string escAGKR(EscapeCall& c) {
  setOneByte(c, c.rows.m_byAGKR, "CORVANTA_AGKR");
  return {};
}
std::string escParameter(EscapeCall& c) {
  // Passes name and value on together and takes over the outcome, so an unsuitable parameter is
  // reported through c.err like any other bad argument.
  c.err = applyParameterEscape(c.rows, c.a1(), c.a2());
  return {};
}
std::string escSocketInfo(EscapeCall& c) {
  // An empty address, as on a connection without a socket, is printed as <nil> so that the line
  // keeps its shape.
  const auto addr = [](std::string s) { return s.empty() ? std::string("<nil>") : s; };
  return plat::Sprintf("socket orig=%v local=%v remote=%v connectattempts=%v", c.con.m_params.M_sHostName,
                       addr(localAddrText(c.con)), addr(remoteAddrText(c.con)), c.con.m_nConnectAttempts);
}

// Most keys only report a value of the session or request. Those beginning with REQUEST_SCOPE_
// change the request's rows and return empty text. An unknown key sets c.err.
std::string escProvide(EscapeCall& c) {
  // Keys match in either case; the error at the end still quotes the argument as it was written.
  const std::string sKey = toUpperText(c.a1());
  CorvantaRows& rows = c.rows;
  corvantaConnection& con = c.con;
  if (sKey == "HOST_ID") return decimal(con.m_uHostID);
  if (sKey == "GOVERNED") return boolText(con.m_params.M_bGovern);
  if (sKey == "LOCAL_PORT") return splitHostPort(localAddrText(con)).sPort;
  if (sKey == "RNP_ACTIVE") return boolText(con.m_bRNPActive);
  if (sKey == "LOB_SUPPORT") return boolText(rows.m_bUseLOB);
  if (sKey == "REMOTE_PORT") return splitHostPort(remoteAddrText(con)).sPort;
  if (sKey == "SIP_SUPPORT") return boolText(rows.m_bWantSIP);
  if (sKey == "CONNECTION_ID") return con.m_sConnectionID;
  if (sKey == "LOCAL_ADDRESS") return splitHostPort(localAddrText(con)).sHost;
  if (sKey == "GATEWAY_CONFIG") return rows.safeMarshal(con.m_gtwConfig);
  if (sKey == "REDRIVE_ACTIVE") return boolText(con.m_bRedriveActive);
  // The name and the numeric address are joined with a slash. Without a socket the part after the
  // slash is empty.
  if (sKey == "REMOTE_ADDRESS") return con.m_sConnectedHostName + "/" + splitHostPort(remoteAddrText(con)).sHost;
  if (sKey == "CONFIG_RESPONSE") return rows.safeMarshal(con.m_config);
  if (sKey == "TRANSACTION_MODE") return isANSIMode(con) ? "ANSI" : "KOVA";
  if (sKey == "JAVA_CHARSET_NAME") return "UTF8";
  if (sKey == "ORIGINAL_HOSTNAME") return con.m_params.M_sHostName;
  if (sKey == "DEFAULT_CONNECTION") return "false";
  // True when the database supports the check and either the session is governed or the database
  // supports fail-fast. With check support 1, governing off and fail-fast support 0 the answer is
  // "false".
  if (sKey == "USES_CHECK_WORKLOAD")
    return boolText(con.m_config.M_uCheckWorkloadSupport != 0 &&
                    (con.m_params.M_bGovern || con.m_config.M_uQXWMFailFastSupport != 0));
  if (sKey == "SESSION_CHARSET_CODE") return decimal(kCharsetUTF8);
  if (sKey == "SESSION_CHARSET_NAME") return "UTF8";
  if (sKey == "REQUEST_SCOPE_SEND_ONLY") {
    rows.m_bSendOnly = true;
    return {};
  }
  if (sKey == "REQUEST_SCOPE_RECEIVE_ONLY") {
    rows.m_bReceiveOnly = true;
    return {};
  }
  if (sKey == "REQUEST_SCOPE_REFRESH_RSMD") {
    // Writes the same field as CORVANTA_RPO, so if a request uses both, the one handled later
    // decides.
    rows.m_byRPO = 'B';
    return {};
  }
  if (sKey == "REQUEST_SCOPE_COLUMN_NAME_OFF") {
    rows.m_bColumnName = false;
    return {};
  }
  if (sKey == "REQUEST_SCOPE_LOB_SUPPORT_OFF") {
    rows.m_bUseLOB = false;
    return {};
  }
  if (sKey == "REQUEST_SCOPE_SIP_SUPPORT_OFF") {
    // Both flags are cleared, so the request neither asks for SIP nor sends it.
    rows.m_bWantSIP = false;
    rows.m_bSendSIP = false;
    return {};
  }
  c.err = con.makeDriverError(Error(), "Unrecognized argument %v for escape function CORVANTA_PROVIDE", c.a1());
  return {};
}

// Builds an entry with a fixed argument count n. Entry 42 is written out by hand because its third
// field is true: escSetFileExporter reads the whole argument text instead of single arguments.
#define CVT_F(i, n, fn) EscFunction{kDriverEscapeNames[i], {n, -1}, false, fn}

// Position matters: entry i takes its name from kDriverEscapeNames[i]. A new function needs its
// name at the same index in that list, and an insertion in the middle shifts every index after it.
const EscFunction kDriver[] = {
    CVT_F(0, 0, escAmpCount),
    CVT_F(1, 0, escAutocommitOff),
    CVT_F(2, 0, escAutocommitOn),
    CVT_F(3, 0, escAutocommit),
    CVT_F(4, 0, escBypassTxCommands),
    CVT_F(5, 0, escCommit),
    CVT_F(6, 0, escDatabaseVersion),
    CVT_F(7, 0, escDriverVersion),
    CVT_F(8, 0, escFailfast),
    CVT_F(9, 0, escFakeResultSetsOff),
    CVT_F(10, 0, escFakeResultSets),
    CVT_F(11, 0, escGetloglevel),
    CVT_F(12, 0, escRuntime),
    CVT_F(13, 0, escGovernOff),
    CVT_F(14, 0, escGovernOn),
    CVT_F(15, 0, escLogonSequenceNumber),
    CVT_F(16, 0, escManageErrorTablesOff),
    CVT_F(17, 0, escManageErrorTablesOn),
    CVT_F(18, 0, escNativesql),
    CVT_F(19, 0, escPosixltOff),
    CVT_F(20, 0, escPosixltOn),
    CVT_F(21, 0, escProgramName),
    CVT_F(22, 0, escSendRunStartupParcel),
    CVT_F(23, 0, escSessionNumber),
    CVT_F(24, 0, escUntrusted),
    CVT_F(25, 0, escValuesOff),
    CVT_F(26, 0, escValuesOn),
    CVT_F(27, 1, escErrorTable1Suffix),
    CVT_F(28, 1, escErrorTable2Suffix),
    CVT_F(29, 1, escErrorTableDatabase),
    CVT_F(30, 0, escGetErrors),
    CVT_F(31, 0, escGetWarnings),
    CVT_F(32, 0, escRequireBulkfill),
    CVT_F(33, 0, escTryBulkfill),
    CVT_F(34, 0, escRequireBulkdrain),
    CVT_F(35, 0, escTryBulkdrain),
    CVT_F(36, 1, escErrorQueryCount),
    CVT_F(37, 1, escErrorQueryInterval),
    CVT_F(38, 1, escReadCSV),
    CVT_F(39, 1, escWriteCSV),
    CVT_F(40, 1, escFieldSep),
    CVT_F(41, 1, escFieldQuote),
    EscFunction{kDriverEscapeNames[42], {0, -1}, true, escSetFileExporter},
    CVT_F(43, 1, escSessions),
    CVT_F(44, 0, escRollback),
    CVT_F(45, 1, escRequestTimeout),
    CVT_F(46, 1, escRowsHandle),
    CVT_F(47, 1, escRPO),
    CVT_F(48, 1, escLOBSelect),
    CVT_F(49, 1, escCLOBTranslate),
    CVT_F(50, 1, escAGKR),
    CVT_F(51, 2, escParameter),
    CVT_F(52, 0, escSocketInfo),
    CVT_F(53, 1, escProvide),
};

#undef CVT_F

// Catches a name without a function or the reverse. It compares only the lengths, so two functions
// swapped between entries would still compile.
static_assert(std::size(kDriver) == kDriverEscapeNames.size());

// Puts line breaks only between entries, with none at the end. An empty list gives empty text.
std::string joinLines(const std::vector<std::string>& a) {
  std::string s;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) s += '\n';
    s += a[i];
  }
  return s;
}

// Trims the request text before the lookup, so blanks left around it once the escape functions are
// gone do not matter. The pointer is borrowed from the connection's map and is null when no job
// runs that request.
const bulkJob* findJob(const corvantaConnection& con, std::string_view sNativeSQL) {
  const auto it = con.m_mapRequestToManager.find(std::string(trimSpace(sNativeSQL)));
  return it == con.m_mapRequestToManager.end() ? nullptr : it->second.get();
}

}  // namespace

// The span points at a constant array that lives as long as the process, so callers may keep it.
std::span<const EscFunction> driverEscapeFunctions() { return kDriver; }

// Returns whether the argument is a usable delimiter, and the delimiter without its quotes.
// Accepted are exactly one character between two equal quotes, and a quote character doubled
// inside its own kind of quotes.
std::pair<bool, std::string> validateFieldDelimiter(std::string_view sArg) {
  // The doubled forms are four characters long and would fail the three-part test below, so they
  // are matched first.
  if (sArg == "''''") return {true, "'"};
  if (sArg == "\"\"\"\"") return {true, "\""};
  const DecodedRune q1 = decodeRune(sArg);
  const DecodedRune mid = decodeRune(sArg.substr(q1.len));
  const DecodedRune q2 = decodeRune(sArg.substr(q1.len + mid.len));
  // The three characters must use up the whole argument: ',' in quotes passes, while two
  // characters between the quotes fail. Lengths are in bytes, so a delimiter of several bytes is
  // still one character.
  if (q1.len == 0 || mid.len == 0 || q2.len == 0 || q1.len + mid.len + q2.len != sArg.size()) return {false, {}};
  if ((q1.cp != '\'' && q1.cp != '"') || q2.cp != q1.cp) return {false, {}};
  std::string sDelimiter;
  appendRune(sDelimiter, mid.cp);
  // Line breaks cannot be delimiters because they end CSV records. The replacement character,
  // surrogates and values beyond Unicode are refused as well.
  const bool bValid = mid.cp != '\r' && mid.cp != '\n' && mid.cp != 0xFFFD && !(mid.cp >= 0xD800 && mid.cp <= 0xDFFF) &&
                      mid.cp <= 0x10FFFF;
  return {bValid, std::move(sDelimiter)};
}

// Runs the checks that need several escape functions at once, so it must be called after all of
// them have set their fields. It stops at the first error. For the three query functions
// m_sNativeSQL goes in as the request text to look up and comes out as the answer.
Error runEscapeCrossChecks(CorvantaRows& rows) {
  corvantaConnection& con = rows.con();

  // Zero means that the request did not ask for generated keys, so the database's support does not
  // matter then.
  if (rows.m_byAGKR != 0) {
    if (con.m_config.M_uAGKRSupport != 1)
      return con.makeDriverError(Error(), "Database does not support Auto-Generated Key Retrieval (AGKR)");
    if (rows.m_bTryBulkfill || rows.m_bRequireBulkfill)
      return con.makeDriverError(Error(), "Auto-Generated Key Retrieval (AGKR) cannot be used with Bulkfill");
    if (rows.m_bTryBulkdrain || rows.m_bRequireBulkdrain)
      return con.makeDriverError(Error(), "Auto-Generated Key Retrieval (AGKR) cannot be used with Bulkdrain");
  }

  // Compares the decoded characters, not the arguments: a comma in single quotes and a comma in
  // double quotes are the same value and are refused. The test applies even when the request reads
  // or writes no CSV file.
  if (rows.m_sFieldQuote == rows.m_sFieldSeparator)
    return con.makeDriverErrorCode(Error(), kErrorCSVSameQuoteAndSeparator,
                                   "Different values must be specified for the field quote and field separator "
                                   "characters, but the same value %v was used",
                                   rows.m_sFieldQuote);

  if (!rows.m_sExportPathName.empty()) {
    // A request that is only translated has no result sets to write, so the export is dropped
    // before the file is touched.
    if (rows.m_bNoExecute) {
      rows.m_sExportPathName.clear();
      rows.m_nFileExporterType = 0;
    } else if (getResultSetExport() == nullptr) {
      // Checked before the request runs: afterwards its work would be done
      // and committed with nowhere to write the result.
      return con.makeDriverError(Error(), "Writing result sets to a file is not available");
    } else if (Error err = ensureWritableFile(rows.m_sExportPathName)) {
      // The cause from the file check is kept inside the coded error, so the message also tells
      // why the file could not be used.
      return con.makeDriverErrorCode(err, kErrorCSVExportFile, "Escape function %v specifies an inaccessible file %v",
                                     rows.m_nFileExporterType == 1 ? "CORVANTA_WRITE_CSV" : "unknown",
                                     rows.m_sExportPathName);
    }
  }

  // The combinations are refused first because each of the three functions replaces m_sNativeSQL
  // with its answer; a second one would use that answer as its lookup key.
  if (rows.m_bLSN) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(
          Error(), "Escape function corvanta_nativesql is required with escape function corvanta_logon_sequence_number");
    if (rows.m_bGetErrors)
      return con.makeDriverError(
          Error(), "Escape functions corvanta_logon_sequence_number and corvanta_get_errors cannot be used together");
    if (rows.m_bGetWarnings)
      return con.makeDriverError(
          Error(), "Escape functions corvanta_logon_sequence_number and corvanta_get_warnings cannot be used together");
    // With no request text left, the answer is this session's own number. With text, it is the
    // number of the control session of the bulk job that runs that request.
    if (rows.m_sNativeSQL.empty()) {
      rows.m_sNativeSQL = decimal(con.m_uLogonSequenceNumber);
    } else {
      const bulkJob* pJob = findJob(con, rows.m_sNativeSQL);
      // The control session is asked for only when the job is connected. With no such job, or one
      // not connected, the answer is empty text rather than an error.
      const corvantaConnection* pControl = pJob && pJob->isConnected() ? pJob->getControlSession() : nullptr;
      rows.m_sNativeSQL = pControl ? decimal(pControl->m_uLogonSequenceNumber) : std::string();
    }
  }

  if (rows.m_bGetErrors) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(Error(),
                                 "Escape function corvanta_nativesql is required with escape function corvanta_get_errors");
    if (rows.m_bGetWarnings)
      return con.makeDriverError(
          Error(), "Escape functions corvanta_get_errors and corvanta_get_warnings cannot be used together");
    // Errors are looked up in their own map by request text, not through the job. A request with
    // no entry gives empty text, the same as one with an empty list.
    const auto it = con.m_mapRequestToErrors.find(rows.m_sNativeSQL);
    rows.m_sNativeSQL = it == con.m_mapRequestToErrors.end() ? std::string() : joinLines(it->second);
  }

  if (rows.m_bGetWarnings) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(
          Error(), "Escape function corvanta_nativesql is required with escape function corvanta_get_warnings");
    const bulkJob* pJob = findJob(con, rows.m_sNativeSQL);
    // Warnings come from the job itself, so they can be read only while the job is still in the
    // connection's map; otherwise the answer is empty text.
    rows.m_sNativeSQL = pJob ? joinLines(pJob->getWarnings()) : std::string();
  }

  return Error();
}

}  // namespace corvantasql
