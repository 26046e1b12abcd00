// Connection parameters: one table of the JSON keys drives the reader, the
// delegated map and the log form, so the three cannot disagree about which
// key reaches which field.
#include "corvantasql/session/conparams.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "corvantasql/base/errors.h"
#include "corvantasql/base/json_teardown.h"
#include "corvantasql/base/json_text.h"
#include "corvantasql/base/json_walk.h"
#include "corvantasql/base/secret_json.h"
#include "corvantasql/wire/tls_tables.h"
#include "platform/ascii.h"
#include "platform/bytes.h"
#include "platform/format.h"
#include "platform/secret.h"
#include "platform/utf8.h"

namespace corvantasql {

namespace {

using Field = std::variant<std::string ConParamsFields::*, bool ConParamsFields::*, int32_t ConParamsFields::*,
                           uint16_t ConParamsFields::*, uint32_t ConParamsFields::*, uint64_t ConParamsFields::*>;

// CTEXT: the value reaches an interface of C as a zero-terminated text (a
// host name or address, a file or directory name, a command line, the
// mechanism's name, and the credentials, which some mechanisms read so),
// where a NUL byte would end it early.
enum : unsigned { PLAIN = 0, DELEGATED = 1, SECRET = 2, CTEXT = 4 };

struct KeyDesc {
  std::string_view sKey;  // lower case
  Field field;
  unsigned uFlags;

  constexpr bool delegated() const { return (uFlags & DELEGATED) != 0; }
  constexpr bool secret() const { return (uFlags & SECRET) != 0; }
  constexpr bool cText() const { return (uFlags & CTEXT) != 0; }
};

using F = ConParamsFields;

constexpr std::array<KeyDesc, 61> g_aConParamKeys{{
    {"account", &F::M_sAccount, DELEGATED},
    {"browser", &F::M_sBrowser, CTEXT},
    {"browser_tab_timeout", &F::M_nBrowserTabTimeout, PLAIN},
    {"browser_timeout", &F::M_uBrowserTimeout, PLAIN},
    {"client_extra", &F::M_sClientExtra, DELEGATED},
    {"client_kind", &F::M_sClientKind, DELEGATED},
    {"client_osname", &F::M_sClientOsName, DELEGATED},
    {"client_stack", &F::M_sClientStack, DELEGATED},
    {"client_vmname", &F::M_sClientVmName, DELEGATED},
    {"column_name", &F::M_bColumnName, PLAIN},
    {"concurrent_interval", &F::M_uLCCIntervalMs, DELEGATED},
    {"concurrent_limit", &F::M_uLCCLimit, DELEGATED},
    {"connect_failure_ttl", &F::M_uConnectFailureTTL, DELEGATED},
    {"connect_function", &F::M_uConnectFunction, PLAIN},
    {"connect_timeout", &F::M_uConnectTimeoutMs, DELEGATED},
    {"cop", &F::M_bCop, DELEGATED},
    {"coplast", &F::M_bCopLast, DELEGATED},
    {"database", &F::M_sDatabase, PLAIN},
    {"dbs_port", &F::M_uDbsPort, DELEGATED},
    {"encryptdata", &F::M_bEncryptData, DELEGATED},
    {"error_query_count", &F::M_uErrorQueryCount, PLAIN},
    {"error_query_interval", &F::M_uErrorQueryInterval, PLAIN},
    {"error_table_1_suffix", &F::M_sErrorTable1Suffix, PLAIN},
    {"error_table_2_suffix", &F::M_sErrorTable2Suffix, PLAIN},
    {"error_table_database", &F::M_sErrorTableDatabase, PLAIN},
    {"fake_result_sets", &F::M_bFakeResultSets, PLAIN},
    {"field_quote", &F::M_sFieldQuote, PLAIN},
    {"field_sep", &F::M_sFieldSeparator, PLAIN},
    {"govern", &F::M_bGovern, DELEGATED},
    {"host", &F::M_sHostName, DELEGATED | CTEXT},
    {"https_port", &F::M_uHTTPSPort, DELEGATED},
    {"immediate", &F::M_bImmediate, PLAIN},
    {"lob_support", &F::M_bLOBSupport, PLAIN},
    {"log", &F::M_uLog, DELEGATED},
    {"logdata", &F::M_sLogData, DELEGATED | SECRET | CTEXT},
    {"logon_timeout", &F::M_uLogonTimeout, DELEGATED},
    {"logmech", &F::M_sLogMech, DELEGATED | CTEXT},
    {"logon_sequence_number", &F::M_uLogonSequenceNumber, PLAIN},
    {"manage_error_tables", &F::M_bManageErrorTables, PLAIN},
    {"max_message_body", &F::M_uMaxMessageBodySize, DELEGATED},
    {"oidc_scope", &F::M_sOIDCScope, PLAIN},
    {"oidc_token", &F::M_sOIDCToken, PLAIN},
    {"partition", &F::M_sPartition, PLAIN},
    {"password", &F::M_sPassword, DELEGATED | SECRET | CTEXT},
    {"posixlt", &F::M_bPOSIXlt, PLAIN},
    {"request_timeout", &F::M_uRequestTimeout, PLAIN},
    {"runstartup", &F::M_bRunStartup, PLAIN},
    {"sessions", &F::M_uSessions, PLAIN},
    {"sip_support", &F::M_bSIPSupport, PLAIN},
    {"sp_spl", &F::M_bSaveSPL, PLAIN},
    {"sslca", &F::M_sSSLCAFile, DELEGATED | CTEXT},
    {"sslcapath", &F::M_sSSLCAPath, DELEGATED | CTEXT},
    {"sslcipher", &F::M_sSSLCipher, DELEGATED},
    {"sslcrc", &F::M_sSSLCRC, PLAIN},
    {"sslcrl", &F::M_bSSLCRL, DELEGATED},
    {"sslmode", &F::M_sSSLMode, DELEGATED},
    {"sslocsp", &F::M_bSSLOCSP, DELEGATED},
    {"sslprotocol", &F::M_sSSLProtocol, DELEGATED},
    {"corvanta_values", &F::M_bCorvantaValues, DELEGATED},
    {"tmode", &F::M_sTMode, PLAIN},
    {"user", &F::M_sUserName, DELEGATED | CTEXT},
}};

constexpr size_t countDelegated() {
  size_t n = 0;
  for (const KeyDesc& k : g_aConParamKeys) n += k.delegated() ? 1 : 0;
  return n;
}
static_assert(countDelegated() == 32, "extra sessions inherit exactly 32 parameters");

constexpr bool keysAreLowerCase() {
  for (const KeyDesc& k : g_aConParamKeys) {
    for (char c : k.sKey) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}
// The case-blind lookup folds the incoming key to lower case.
static_assert(keysAreLowerCase());

constexpr bool cTextsAreTexts() {
  for (const KeyDesc& k : g_aConParamKeys) {
    if (k.cText() && !std::holds_alternative<std::string ConParamsFields::*>(k.field)) return false;
  }
  return true;
}
static_assert(cTextsAreTexts(), "only a text parameter reaches an interface of C as a text");

// The key as written, matched exactly first and then without regard to
// letter case. The table's keys differ by more than case, so both routes
// always agree; the exact route merely spares the folding.
const KeyDesc* findKey(std::string_view sKey) {
  static const std::unordered_map<std::string_view, const KeyDesc*> s_mapKeys = [] {
    std::unordered_map<std::string_view, const KeyDesc*> m;
    for (const KeyDesc& k : g_aConParamKeys) m.emplace(k.sKey, &k);
    return m;
  }();
  if (auto it = s_mapKeys.find(sKey); it != s_mapKeys.end()) return it->second;
  std::string sFolded(sKey);
  for (char& c : sFolded) c = plat::asciiLower(c);
  auto it = s_mapKeys.find(sFolded);
  return it == s_mapKeys.end() ? nullptr : it->second;
}

// Zeroes a text's whole buffer, including what a shorter value or a move
// left behind past its end, and empties it.
void wipe(std::string& s) {
  s.resize(s.capacity());
  plat::secureZero(s);
  s.clear();
}

void wipeSecrets(ConParamsFields& f) {
  wipe(f.M_sPassword);
  wipe(f.M_sLogData);
}

// A JSON integer: "0" or a digit 1-9 followed by digits, with a leading
// minus only where the field is signed; and it must fit the field.
template <typename T>
bool parseInteger(std::string_view s, T& v) {
  size_t i = 0;
  if constexpr (std::is_signed_v<T>) {
    if (i < s.size() && s[i] == '-') ++i;
  }
  if (i == s.size()) return false;
  if (s[i] == '0' && i + 1 != s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide w = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), w);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (w < Wide(std::numeric_limits<T>::min()) || w > Wide(std::numeric_limits<T>::max())) return false;
  v = T(w);
  return true;
}

// Reads the JSON object event by event straight into the record, as the
// walk tells them. Any value other than a string (or null) is refused at
// once, so no nesting ever builds up. A value reaches the record in a text
// made to its size, zeroed once the record has taken it.
class ConParamsReader final : public jsonWalkHandler {
 public:
  explicit ConParamsReader(ConParams& rec) : m_rec(rec) {}
  ~ConParamsReader() override { m_sErr.wipe(); }

  bool failed() const { return !m_sErr.empty(); }
  const plat::ErrorText& message() const { return m_sErr; }

  bool null() override {
    // At the top: a text that holds only null leaves every default. As a
    // member's value: the field stays as it is.
    m_pKey = nullptr;
    return true;
  }
  bool boolean(bool) override { return wrongForm("a boolean"); }
  bool number(std::string_view) override { return wrongForm("a number"); }
  bool startArray() override { return wrongForm("an array"); }
  bool endArray() override { return fail("json: unexpected end of array"); }

  bool startObject() override {
    if (m_bInObject) return wrongForm("an object");
    m_bInObject = true;
    return true;
  }
  bool endObject() override {
    m_bInObject = false;
    return true;
  }

  bool key(plat::SecretText& s) override {
    const std::string_view sKey = s.view();
    m_pKey = findKey(sKey);
    if (!m_pKey) return fail(plat::Messagef("json: unknown key %q", sKey));
    m_sKey = sKey;
    return true;
  }

  bool string(plat::SecretText& s) override {
    if (!m_bInObject) return wrongForm("a string");
    const KeyDesc& k = *m_pKey;
    m_pKey = nullptr;
    std::string sValue(s.view());
    const bool bGoOn = std::visit([&](auto pm) { return store(k, m_rec.*pm, sValue); }, k.field);
    plat::secureZero(sValue);
    return bGoOn;
  }

 private:
  bool fail(plat::ErrorText msg) {
    if (m_sErr.empty()) m_sErr = std::move(msg);
    return false;
  }

  bool wrongForm(const char* pszWhat) {
    if (!m_bInObject) {
      return fail(plat::Messagef("json: cannot read %s as connection parameters (want an object)", pszWhat));
    }
    return fail(plat::Messagef("json: key %q takes a JSON string, not %s", m_sKey, pszWhat));
  }

  // " \"value\"" for the error text, or nothing for a secret.
  plat::ErrorText shown(const KeyDesc& k, std::string_view s) const {
    return k.secret() ? plat::ErrorText() : plat::Messagef(" %q", s);
  }

  bool store(const KeyDesc& k, std::string& field, std::string& s) {
    if (k.secret()) wipe(field);
    field = std::move(s);
    return true;
  }

  bool store(const KeyDesc& k, bool& field, std::string& s) {
    if (s == "true") {
      field = true;
    } else if (s == "false") {
      field = false;
    } else {
      return fail(plat::Messagef("json: invalid value%s for key %q (want \"true\" or \"false\")", shown(k, s), m_sKey));
    }
    return true;
  }

  template <typename T>
  bool store(const KeyDesc& k, T& field, std::string& s) {
    static_assert(std::is_integral_v<T>);
    if (!parseInteger(s, field)) {
      return fail(plat::Messagef("json: invalid value%s for key %q (want an integer from %d to %d)", shown(k, s),
                                m_sKey, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
    return true;
  }

  ConParams& m_rec;
  bool m_bInObject = false;
  const KeyDesc* m_pKey = nullptr;  // the key whose value comes next
  std::string m_sKey;               // that key as written
  plat::ErrorText m_sErr;
};

Error invalidArgument(std::string_view sKey, std::string_view sValue) {
  return formatError(Error(), "Invalid argument %v was specified for the %v connection parameter", sValue, sKey);
}

// Checks the decoded record in a fixed order and derives the private
// fields; the first failure is the answer.
Error validate(ConParams& p) {
  if (p.M_uDbsPort == p.M_uHTTPSPort) {
    return formatError(Error(),
                       "Different values must be specified for the dbs_port and https_port connection parameters, "
                       "but the same value %v was specified",
                       p.M_uDbsPort);
  }

  const TLSTables& tls = tlsTables();
  if (!p.M_sSSLCipher.empty()) {
    auto it = tls.g_mapCipherNameToID.find(p.M_sSSLCipher);
    if (it == tls.g_mapCipherNameToID.end()) return invalidArgument("sslcipher", p.M_sSSLCipher);
    p.m_auTLSCiphers = {it->second};
  }

  if (plat::equalFoldASCII(p.M_sSSLCRC, "ALLOW")) {
    p.m_bSSLCRCSoftFail = true;
  } else if (plat::equalFoldASCII(p.M_sSSLCRC, "REQUIRE")) {
    p.m_bSSLCRCSoftFail = false;
  } else {
    return invalidArgument("sslcrc", p.M_sSSLCRC);
  }

  static constexpr std::array<std::string_view, 6> s_asSSLModes{"DISABLE", "ALLOW",     "PREFER",
                                                                "REQUIRE", "VERIFY-CA", "VERIFY-FULL"};
  p.m_nSSLModeLevel = 0;
  for (size_t i = 0; i < s_asSSLModes.size(); ++i) {
    if (plat::equalFoldASCII(p.M_sSSLMode, s_asSSLModes[i])) p.m_nSSLModeLevel = int(i) + 1;
  }
  if (p.m_nSSLModeLevel == 0) return invalidArgument("sslmode", p.M_sSSLMode);

  auto itVersion = tls.g_mapTLSVersionNameToID.find(p.M_sSSLProtocol);
  if (itVersion == tls.g_mapTLSVersionNameToID.end()) return invalidArgument("sslprotocol", p.M_sSSLProtocol);
  p.m_uTLSVersion = itVersion->second;

  if (p.M_sTMode != "ANSI" && p.M_sTMode != "KOVA" && p.M_sTMode != "DEFAULT") {
    return invalidArgument("tmode", p.M_sTMode);
  }
  if (!validFieldDelimiter(p.M_sFieldQuote)) return invalidArgument("field_quote", p.M_sFieldQuote);
  if (!validFieldDelimiter(p.M_sFieldSeparator)) return invalidArgument("field_sep", p.M_sFieldSeparator);
  if (p.M_sFieldQuote == p.M_sFieldSeparator) {
    return formatError(Error(),
                       "Different values must be specified for the field_quote and field_sep connection parameters, "
                       "but the same value %v was specified",
                       p.M_sFieldQuote);
  }
  return refuseTextsCutAtNul(p);
}

// The value of one field as the delegated map writes it.
template <typename T>
std::string valueText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}

}  // namespace

ConParams& ConParams::operator=(const ConParams& o) {
  if (this != &o) {
    wipeSecrets(*this);
    ConParamsFields::operator=(o);
  }
  return *this;
}

ConParams& ConParams::operator=(ConParams&& o) noexcept {
  if (this != &o) {
    wipeSecrets(*this);
    ConParamsFields::operator=(std::move(o));
  }
  return *this;
}

ConParams::~ConParams() { wipeSecrets(*this); }

std::map<std::string, std::string> ConParams::getDelegatedConParams() const {
  std::map<std::string, std::string> m;
  for (const KeyDesc& k : g_aConParamKeys) {
    if (!k.delegated()) continue;
    std::visit([&](auto pm) { m.emplace(k.sKey, valueText(this->*pm)); }, k.field);
  }
  return m;
}

plat::Result<plat::SecretText> ConParams::delegatedConParamsText(
    const std::map<std::string, std::string>& mapOverrides) const {
  secretJSON j = secretJSON::object();
  // Opened by every job session's logon: its end must not throw.
  const jsonEmptiedAtEnd emptied(j);
  auto put = [&j](std::string_view sKey, std::string_view sValue) {
    j[secretString(sKey)] = secretString(sValue);
  };
  for (const KeyDesc& k : g_aConParamKeys) {
    if (!k.delegated()) continue;
    std::visit(
        [&](auto pm) {
          std::string sValue = valueText(this->*pm);
          put(k.sKey, sValue);
          plat::secureZero(sValue);
        },
        k.field);
  }
  for (const auto& [sKey, sValue] : mapOverrides) put(sKey, sValue);
  secretString sText;
  if (plat::Error err = writeSecretJSON(sText, j)) return {plat::SecretText(), err};
  return {plat::SecretText(sText.data(), sText.size()), plat::Error()};
}

plat::LogText ConParams::logText() const {
  plat::LogText s = "{";
  bool bFirst = true;
  for (const KeyDesc& k : g_aConParamKeys) {
    if (!bFirst) s += " ";
    bFirst = false;
    s += plat::Logf("%v=", k.sKey);
    std::visit(
        [&](auto pm) {
          const auto& v = this->*pm;
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            if (k.secret()) {
              s += v.empty() ? plat::LogText("\"\"") : plat::LogText("\"***\"");
            } else {
              s += plat::Logf("%q", v);
            }
          } else {
            s += plat::Logf("%v", valueText(v));
          }
        },
        k.field);
  }
  s += "}";
  return s;
}

plat::Result<ConParams> ParseConParams(std::string_view sJSON) {
  plat::Result<ConParams> r;
  // The text holds the password and the logon data: it is walked in place,
  // leaving no copy behind, and a malformed one's fault is worded by the
  // walk, so that the text goes to no reader with buffers of its own. It is
  // one JSON value: only blanks may follow it.
  ConParamsReader reader(r.value);
  jsonFault fault;
  const jsonWalk end = walkJSON(sJSON, reader, kMaxJSONDepth, /*bWhole=*/true, &fault);
  if (end == jsonWalk::done || end == jsonWalk::stopped) {
    r.err = reader.failed() ? formatError(Error::New(reader.message()), "Unable to parse JSON connection parameters")
                            : validate(r.value);
    return r;
  }
  // Until the fault the walk told the record only what it takes, so the
  // walk's fault is the first one on this text. Not reached for a text
  // nested too deeply while the reader refuses every nested value; the
  // refusal stands should that change.
  r.value = ConParams();
  // The walk's words quote what it read: they enter as a value.
  const std::string sCause = end == jsonWalk::tooDeep ? jsonTooDeepText() : jsonFaultText(sJSON, fault);
  r.err = formatError(plat::Errorf("%v", sCause), "Unable to parse JSON connection parameters");
  return r;
}

// A text that an interface of C reads up to its first NUL would be cut
// there: a host "10.0.0.1\0other.example" would connect to 10.0.0.1, and a
// password "pw\0junk" would log on as "pw". A secret is not echoed.
Error refuseTextsCutAtNul(const ConParams& p) {
  for (const KeyDesc& k : g_aConParamKeys) {
    if (!k.cText()) continue;
    const std::string& sValue = p.*std::get<std::string ConParamsFields::*>(k.field);
    if (sValue.find('\0') != std::string::npos) return invalidArgument(k.sKey, k.secret() ? "***" : sValue);
  }
  return Error();
}

bool conParamValueIsShown(std::string_view sKey) {
  const KeyDesc* pKey = findKey(sKey);
  return pKey != nullptr && !pKey->secret();
}

bool validFieldDelimiter(std::string_view s) {
  if (s == "\r" || s == "\n") return false;
  // Exactly one code point; anything malformed decodes as U+FFFD and is
  // refused like a real U+FFFD (surrogates are malformed in UTF-8).
  const plat::DecodedRune r = plat::decodeRune(s);
  return r.len != 0 && r.len == s.size() && r.cp != plat::kReplacementChar;
}

}  // namespace corvantasql
