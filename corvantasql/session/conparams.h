// The connection parameters of one session: one field per JSON key, with
// defaults and validation, and four private fields derived for the transport.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/secret.h"

namespace corvantasql {

// Bits of the "log" mask.
enum : uint64_t { LOG_TRACE = 1, LOG_DEBUG = 2, LOG_DUMP = 4, LOG_TIMING = 8 };

// The fields, apart from the behaviour of the record below, so that the
// record's copy, move and destructor can wipe the secrets and still let the
// compiler copy and move every field.
struct ConParamsFields {
  std::string M_sAccount;  // "account"
  std::string M_sBrowser;  // "browser"
  int32_t M_nBrowserTabTimeout = 5;  // "browser_tab_timeout"
  uint32_t M_uBrowserTimeout = 180;  // "browser_timeout"
  std::string M_sClientExtra;  // "client_extra"
  std::string M_sClientKind;  // "client_kind"
  std::string M_sClientOsName;  // "client_osname"
  std::string M_sClientStack;  // "client_stack"
  std::string M_sClientVmName;  // "client_vmname"
  bool M_bColumnName = false;  // "column_name"
  uint32_t M_uLCCIntervalMs = 1000;  // "concurrent_interval"
  uint32_t M_uLCCLimit = 3;  // "concurrent_limit"
  uint32_t M_uConnectFailureTTL = 0;  // "connect_failure_ttl"
  uint16_t M_uConnectFunction = 0;  // "connect_function"
  uint32_t M_uConnectTimeoutMs = 10000;  // "connect_timeout"
  bool M_bCop = true;  // "cop"
  bool M_bCopLast = false;  // "coplast"
  std::string M_sDatabase;  // "database"
  uint32_t M_uDbsPort = 1025;  // "dbs_port"
  bool M_bEncryptData = false;  // "encryptdata"
  uint32_t M_uErrorQueryCount = 21;  // "error_query_count"
  uint32_t M_uErrorQueryInterval = 500;  // "error_query_interval"
  std::string M_sErrorTable1Suffix = "_ERR_1";  // "error_table_1_suffix"
  std::string M_sErrorTable2Suffix = "_ERR_2";  // "error_table_2_suffix"
  std::string M_sErrorTableDatabase;  // "error_table_database"
  bool M_bFakeResultSets = false;  // "fake_result_sets"
  std::string M_sFieldQuote = "\"";  // "field_quote"
  std::string M_sFieldSeparator = ",";  // "field_sep"
  bool M_bGovern = true;  // "govern"
  std::string M_sHostName;  // "host"
  uint32_t M_uHTTPSPort = 443;  // "https_port"
  bool M_bImmediate = true;  // "immediate"
  bool M_bLOBSupport = true;  // "lob_support"
  uint64_t M_uLog = 0;  // "log"
  std::string M_sLogData;  // "logdata"
  uint32_t M_uLogonTimeout = 0;  // "logon_timeout"
  std::string M_sLogMech = "QX2";  // "logmech"
  uint32_t M_uLogonSequenceNumber = 0;  // "logon_sequence_number"
  bool M_bManageErrorTables = true;  // "manage_error_tables"
  uint32_t M_uMaxMessageBodySize = 2097000;  // "max_message_body"
  std::string M_sOIDCScope;  // "oidc_scope"
  std::string M_sOIDCToken = "access_token";  // "oidc_token"
  std::string M_sPartition = "SYK/SQL";  // "partition"
  std::string M_sPassword;  // "password"
  bool M_bPOSIXlt = false;  // "posixlt"
  uint32_t M_uRequestTimeout = 0;  // "request_timeout"
  bool M_bRunStartup = false;  // "runstartup"
  uint32_t M_uSessions = 0;  // "sessions"
  bool M_bSIPSupport = true;  // "sip_support"
  bool M_bSaveSPL = true;  // "sp_spl"
  std::string M_sSSLCAFile;  // "sslca"
  std::string M_sSSLCAPath;  // "sslcapath"
  std::string M_sSSLCipher;  // "sslcipher"
  std::string M_sSSLCRC = "ALLOW";  // "sslcrc"
  bool M_bSSLCRL = true;  // "sslcrl"
  std::string M_sSSLMode = "PREFER";  // "sslmode"
  bool M_bSSLOCSP = true;  // "sslocsp"
  std::string M_sSSLProtocol = "TLSv1.2";  // "sslprotocol"
  bool M_bCorvantaValues = false;  // "corvanta_values"
  std::string M_sTMode = "DEFAULT";  // "tmode"
  std::string M_sUserName;  // "user"

  // Derived by ParseConParams after validation; no JSON key reaches them.
  bool m_bSSLCRCSoftFail = false;        // "sslcrc" is ALLOW
  int m_nSSLModeLevel = 0;               // 1 DISABLE .. 6 VERIFY-FULL
  std::vector<uint16_t> m_auTLSCiphers;  // empty, or the one suite of "sslcipher"
  uint16_t m_uTLSVersion = 0;            // minimum protocol version

  bool operator==(const ConParamsFields&) const = default;
};

// "password" and "logdata" are zeroed before their memory is given back:
// when the record dies, and before an assignment replaces them.
struct ConParams : ConParamsFields {
  ConParams() = default;
  ConParams(const ConParams&) = default;
  ConParams(ConParams&&) noexcept = default;
  ConParams& operator=(const ConParams& o);
  ConParams& operator=(ConParams&& o) noexcept;
  ~ConParams();

  bool hasTraceLog() const { return (M_uLog & LOG_TRACE) != 0; }
  bool hasDebugLog() const { return (M_uLog & LOG_DEBUG) != 0; }
  bool hasDumpLog() const { return (M_uLog & LOG_DUMP) != 0; }
  bool hasTimingLog() const { return (M_uLog & LOG_TIMING) != 0; }

  // The 32 parameters handed on to extra sessions, as texts.
  std::map<std::string, std::string> getDelegatedConParams() const;
  // The same with the overrides on top, as the text of a JSON object for
  // ParseConParams: the parameters of a session logged on in this one's
  // name. No copy of a secret on the way is left unzeroed; the text is
  // the caller's, zeroed with it.
  plat::Result<plat::SecretText> delegatedConParamsText(const std::map<std::string, std::string>& mapOverrides) const;

  // The log form: every keyed field in key-table order as key=value,
  // separated by blanks, in braces:
  //   {account="" browser="" browser_tab_timeout=5 ... user=""}
  // Texts are quoted with escapes (so the form stays on one line), numbers
  // are decimal, booleans true/false. "password" and "logdata" show as
  // "***" when set and "" when empty.
  plat::LogText logText() const;
};

// Parses and validates one connection-parameter text: the defaults, with
// the first JSON value of the text (an object whose values are all strings,
// or null) laid over them; nothing after that value is read. Decoding
// failures are "Unable to parse JSON connection parameters" caused by the
// reader's message (for a malformed text, the fault's line and column in
// the walk's own words), which never quotes a "password" or "logdata"
// value.
// On failure the record is to be discarded.
plat::Result<ConParams> ParseConParams(std::string_view sJSON);

// The refusal of a record whose text that an interface of C reads up to
// its first NUL (a host, a file name, a command, a credential) holds one,
// as ParseConParams refuses it: for a record changed after it was parsed.
plat::Error refuseTextsCutAtNul(const ConParams& p);

// Whether a log line may show the value given for a key: the key names a
// connection parameter (in any letter case) that holds no secret. A key
// that names none may be a misspelt secret one.
bool conParamValueIsShown(std::string_view sKey);

// Whether a text can serve as CSV field separator or quote.
bool validFieldDelimiter(std::string_view s);

}  // namespace corvantasql
