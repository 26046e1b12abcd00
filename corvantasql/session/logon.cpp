// The logon sequence: from connection parameters to a logged-on session.
//
// Everything the logon acquires is released on its failure paths: the
// socket is closed and a security context the bridge made is released. The
// texts and buffers that held the password, the logon data or a security
// token are zeroed before their memory goes back.
#include "corvantasql/session/logon.h"

#include <algorithm>
#include <optional>

#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/client_attributes.h"
#include "corvantasql/session/connection_config.h"
#include "corvantasql/session/connect.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/discovery.h"
#include "corvantasql/session/logon_facts.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/base/os_helpers.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/wire/status_parcels.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/wire/transport.h"
#include "corvantasql/wire/vocab.h"
#include "platform/ascii.h"
#include "platform/clean_up_deadline.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/resolve.h"
#include "platform/secret.h"

namespace corvantasql {

namespace {

constexpr size_t kAssignBodyLength = 32;
// The response body holds a 16-bit token length at offset 4 and the token itself from offset 6, so
// a body shorter than this has no length to read.
constexpr size_t kSSOResponseTokenOffset = 6;
// The item writer in kovasso_parse needs at least 10 bytes: 8 for the padded name, one for the
// default mark and one for the credential mark. The remainder of an item is zeros.
constexpr size_t kMechItemLength = 16;
// The trip number is one byte and grows by two per single-sign-on message.
constexpr unsigned kLastTrip = 254;

// `s` with every `q` doubled, between two `q`.
std::string quoteWith(std::string_view s, char q) {
  // The reservation is exact, so appending does not move the text to a new buffer and leave a
  // piece of a password in the old one. For a"b with a double quote it is 3 + 2 + 1 = 6
  // characters, which is the length of "a""b".
  std::string out;
  out.reserve(s.size() + 2 + size_t(std::count(s.begin(), s.end(), q)));
  out += q;
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

// Parcels that hold a secret (the token or the credential text).
struct secretParcels {
  // Keep the parcels here until the message built from them has been exchanged. The destructor
  // then wipes them on success and on each early return alike.
  std::vector<plat::Bytes> a;
  ~secretParcels() {
    for (plat::Bytes& ab : a) plat::secureZero(ab);
  }
};

// Copies a buffer of the bridge and hands it back; the release's status,
// and its minor status in *puMinor when given.
uint32_t takeBridgeBuffer(securityBridge& bridge, qxgss_buffer_desc_struct& buffer, plat::Bytes& abOut,
                          uint32_t* puMinor = nullptr) {
  // The bytes are copied before the release because the buffer's memory belongs to the bridge. A
  // null or empty buffer gives an empty abOut and is still released. The status returned is that
  // of the release, not of the call that filled the buffer, so callers check that one first.
  abOut.clear();
  if (buffer.value != nullptr && buffer.length > 0) {
    auto* p = static_cast<const uint8_t*>(buffer.value);
    abOut.assign(p, p + buffer.length);
  }
  uint32_t uMinor = 0;
  const uint32_t uMajor = bridge.do_gss_release_buffer(&uMinor, &buffer);
  if (puMinor) *puMinor = uMinor;
  return uMajor;
}

// The working state of one logon, with everything it must give back.
class logonSequence {
 public:
  explicit logonSequence(corvantaConnection& con) : m_con(con), m_bridge(activeSecurityBridge()) {}
  // The cancel function is set when a logon timeout was configured and is empty otherwise, hence
  // the test. The secret members wipe themselves when the sequence is destroyed.
  ~logonSequence() {
    if (m_cancelLogin) m_cancelLogin();
  }

  // Runs the logon up to a logged-on session (or, for NONE, a configured
  // one). On an error the socket is closed and a security context that the
  // bridge made is released.
  Error run();

 private:
  Error beforeConnect();
  Error afterConnect();
  Error mechanismSetUp();
  Error tokenExchange();
  Error connect();
  Error exchange(plat::Bytes& abMessage, std::string_view sTitle, plat::Bytes& abReply);
  Error gssFailure(std::string_view sCall, uint32_t uMajor, uint32_t uMinor) const {
    return m_con.makeSecurityError(sCall, uMajor, uMinor);
  }
  std::string serviceHostName();

  // Held by reference, so the connection must outlive the sequence. The bridge is looked up once,
  // in the constructor, and serves all the steps that this class calls directly.
  corvantaConnection& m_con;
  securityBridge& m_bridge;
  plat::Context m_ctxLogin;  // the background context while "logon_timeout" is 0
  plat::CancelFunc m_cancelLogin;
  plat::SecretText m_sLogonData;  // decrypted "logdata"
  plat::SecretText m_sPassword;   // decrypted "password"
  bool m_bComplete = false;  // the last security step completed the context
};

// The two halves clean up differently: a failure in the first releases a security context that may
// be left over, a failure in the second also closes the socket. The context goes first, and the
// null tests cover failures that came before one was made.
Error logonSequence::run() {
  if (Error err = beforeConnect()) {
    // The connect's vetting may have made a security context on a
    // candidate socket.
    if (m_con.m_pSecurity != nullptr) m_con.freeGssMemory(nullptr);
    return err;
  }
  Error err = afterConnect();
  if (err) {
    if (m_con.m_pSecurity != nullptr) m_con.freeGssMemory(nullptr);
    m_con.closeSocketOnError(&err);
  }
  return err;
}

// The order matters: browser authentication runs first, then the security library is configured,
// and only then are the targets looked up and connected to. A broken library setup is thus
// reported before a socket is opened for the logon.
Error logonSequence::beforeConnect() {
  const ConParams& params = m_con.m_params;

  if (plat::equalFoldASCII(params.M_sLogMech, "BROWSER")) {
    if (Error err = m_con.browserAuth()) return err;
  }

  qxgss_version version;
  qxgss_buffer_desc_struct message;
  uint32_t uMinor = 0;
  uint32_t uMajor = 0;
  {
    // The lock is shared by the whole process and keeps concurrent logons from entering this
    // library call together. Its block ends right after the call, so no logon holds it while it
    // reads the message or waits on the network.
    std::lock_guard<std::mutex> lock(g_mutexGssInit());
    uMajor = m_bridge.do_gss_inquire_version_v2(params.M_uLog, &uMinor, &version, &message);
  }
  if (uMajor != 0) {
    // A failed configuration hands back the library's load-status text:
    // it tells what was wrong (a broken image, two default mechanisms).
    plat::Bytes abText;
    // The release status is dropped on purpose: the failure to report is the one in uMajor and
    // uMinor from the inquiry, which a second status would hide.
    takeBridgeBuffer(m_bridge, message, abText);
    std::string_view sText = plat::asText(abText);
    while (!sText.empty() && (sText.back() == '\n' || sText.back() == '\r')) sText.remove_suffix(1);
    // Trailing line breaks are trimmed so that the text fits into an error message. If nothing
    // remains, the cause stays empty and the error carries just the two status codes.
    Error cause = sText.empty() ? Error() : plat::Errorf("security library configuration: %v", sText);
    return m_con.makeSecurityError("do_gss_inquire_version_v2", uMajor, uMinor, cause);
  }
  if (m_con.hasDebugLog()) {
    debugLog(plat::Logf("do_gss_inquire_version_v2 SUCCESS %v %v %v %v", version.uMajor, version.uMinor,
                           version.uMaintenance, version.uEmergency));
  }
  // The version message is not needed on success, but its buffer still has to go back to the
  // bridge.
  uMajor = m_bridge.do_gss_release_buffer(&uMinor, &message);
  if (uMajor != 0) return gssFailure("do_gss_release_buffer", uMajor, uMinor);
  if (m_con.hasDebugLog()) debugLog("do_gss_release_buffer SUCCESS");

  if (m_con.hasDebugLog()) debugLog(plat::Logf("con.m_params=%v", params.logText()));

  plat::Result<std::vector<nameAddress>> targets = discoverCops(m_con);
  if (targets.err) return targets.err;

  // One deadline for the connect's vetting and every logon exchange.
  if (params.M_uLogonTimeout > 0) {
    // The clock starts here, after browser authentication and discovery, so time a user spends in
    // the browser is not taken from the logon timeout. The value is in seconds, and the destructor
    // calls the cancel function.
    std::tie(m_ctxLogin, m_cancelLogin) =
        plat::WithTimeout(plat::Background(), std::chrono::seconds(params.M_uLogonTimeout));
  }

  return connectToHost(m_con, m_ctxLogin, targets.value);
}

// Sends one request under the logon deadline. abMessage is overwritten with zeros whether or not
// the exchange worked, so a caller cannot send it again and must build a new message. abReply is
// replaced in both cases too.
Error logonSequence::exchange(plat::Bytes& abMessage, std::string_view sTitle, plat::Bytes& abReply) {
  exchangeResult r = m_con.socketSendAndReceiveContext(m_con.m_socket.get(), m_ctxLogin, abMessage, false, false);
  // The message held a security token or the credential text.
  plat::secureZero(abMessage);
  abReply = std::move(r.abReply);
  if (r.err && m_con.hasDebugLog()) debugLog(plat::Logf("%v exchange failed: %v", sTitle, r.err));
  return r.err;
}

Error logonSequence::afterConnect() {
  const ConParams& params = m_con.m_params;

  // The handshake builds its own requests and gets this function to send them, so its round trips
  // count against the same logon deadline as the later exchanges.
  Error err = configMessageHandshake(m_con, [this](plat::ByteView abRequest) -> plat::Result<plat::Bytes> {
    exchangeResult r = m_con.socketSendAndReceiveContext(m_con.m_socket.get(), m_ctxLogin, abRequest, false, false);
    return {std::move(r.abReply), std::move(r.err)};
  });
  if (err) return err;

  // This leaves m_bLoggedOn unset and no error, which is how newCorvantaConnection knows to hand
  // the connection back without running session commands.
  if (plat::equalFoldASCII(params.M_sLogMech, "NONE")) {
    if (m_con.hasDebugLog()) debugLog(plat::Logf("Logon mechanism NONE: connected but not logged on %v", m_con));
    return Error();
  }

  // Each stage relies on the one before it: the mechanism must be set up before tokens can be
  // made, and the Connect request goes out once the token exchange has ended without an error.
  if ((err = mechanismSetUp())) return err;
  if ((err = tokenExchange())) return err;
  return connect();
}

// The gateway's service is named by the host name the session connected to
// (the configured name, or the discovered name it was found under), never
// by a reverse look-up of the peer's address: whoever answers for that
// address in the resolver must not choose whom the client authenticates.
std::string logonSequence::serviceHostName() {
  if (!m_con.m_sConnectedHostName.empty()) return m_con.m_sConnectedHostName;
  return m_con.m_params.M_sHostName;
}

// Prepares the bridge for the first token. The calls take the address of the connection's security
// pointer because the bridge makes and replaces the record behind it. Mechanism, logon data,
// character set and negotiation level are handed over before gss_init, which gets the service host
// and the quoted credentials.
Error logonSequence::mechanismSetUp() {
  const ConParams& params = m_con.m_params;
  const uint64_t uLog = params.M_uLog;
  uint32_t uMinor = 0;
  uint32_t uMajor = 0;

  qxgss_buffer_desc_struct mechList;
  // The returned list is used here for the debug log alone, yet a failure of the call still ends
  // the logon.
  uMajor = m_bridge.gss_get_available_mechs(&m_con.m_pSecurity, uLog, &uMinor, &mechList, kMechItemLength);
  if (uMajor != 0) return gssFailure("gss_get_available_mechs", uMajor, uMinor);
  plat::Bytes abMechData;
  uMajor = takeBridgeBuffer(m_bridge, mechList, abMechData);
  // The minor status is given as 0 because takeBridgeBuffer was not asked for the release's own;
  // uMinor still belongs to the earlier call.
  if (uMajor != 0) return gssFailure("do_gss_release_buffer", uMajor, 0);
  if (m_con.hasDebugLog()) {
    debugLog(plat::Logf("gss_get_available_mechs SUCCESS uMechDataLength=%v", abMechData.size()));
    debugLogHexDump("abyMechData:", abMechData);
  }

  // The mechanism name: exactly 8 bytes, blank-padded, and a terminator.
  plat::Bytes abMech = fixedWidthBytes(params.M_sLogMech, 8, ' ');
  std::string sLogMech(abMech.begin(), abMech.end());
  if (m_con.hasDebugLog()) debugLog(plat::Logf("sLogMech = [%v] len = %v", sLogMech, sLogMech.size()));

  plat::Result<std::string> logonData = m_con.DecryptPass(params.M_sLogData, false);
  // The value is moved into the wiping member before the error is looked at, so whatever text came
  // back with an error is wiped as well. The password below is treated the same way.
  m_sLogonData = std::move(logonData.value);
  if (logonData.err) return logonData.err;

  uMajor = m_bridge.gss_set_user_mech_info(&m_con.m_pSecurity, uLog, &uMinor, sLogMech.c_str(),
                                           m_sLogonData.c_str(), m_sLogonData.size());
  if (uMajor != 0) return gssFailure("gss_set_user_mech_info", uMajor, uMinor);
  if (m_con.hasDebugLog()) debugLog("gss_set_user_mech_info SUCCESS");

  uMajor = m_bridge.gss_set_mech_char_set(&m_con.m_pSecurity, &uMinor, kCharsetUTF8);
  if (uMajor != 0) return gssFailure("gss_set_mech_char_set", uMajor, uMinor);
  if (m_con.hasDebugLog()) debugLog("gss_set_mech_char_set SUCCESS");

  uMajor = m_bridge.gss_set_gtw_negomech_level(&m_con.m_pSecurity, m_con.m_gtwConfig.M_uNegoMech);
  if (uMajor != 0) return gssFailure("gss_set_gtw_negomech_level", uMajor, 0);
  if (m_con.hasDebugLog()) debugLog("gss_set_gtw_negomech_level SUCCESS");

  std::string sHost = serviceHostName();
  if (m_con.hasDebugLog()) debugLog(plat::Logf("Using hostname %v", sHost));

  // Quoting marks where a value begins and ends, with inner quotes doubled. An empty name stays
  // empty instead of becoming a pair of quotes, so its length of 0 still tells the bridge that
  // none was given.
  plat::SecretText sQuotedUserName(quoteLogonName(params.M_sUserName));
  plat::Result<std::string> password = m_con.DecryptPass(params.M_sPassword, true);
  m_sPassword = std::move(password.value);
  if (password.err) return password.err;
  plat::SecretText sQuotedPassword(quoteLogonName(m_sPassword.view()));

  // These checks need the decrypted password, so they come after DecryptPass, and they precede
  // gss_init so that the user gets a plain message in place of a security status. Logon data does
  // not help here: QX2 with logdata but no password is still refused.
  if (plat::equalFoldASCII(params.M_sLogMech, "QX2") && (params.M_sUserName.empty() || m_sPassword.empty())) {
    return m_con.makeDriverErrorCode(Error(), kErrorQX2NeedsCredentials, "QX2 logon mechanism requires username and password");
  }
  // LDAP accepts logon data in place of the pair. A missing user name or password is an error only
  // if the decrypted logdata is empty too.
  if (plat::equalFoldASCII(params.M_sLogMech, "LDAP") && (params.M_sUserName.empty() || m_sPassword.empty()) &&
      m_sLogonData.empty()) {
    return m_con.makeDriverErrorCode(Error(), kErrorLDAPNeedsCredentials, "LDAP logon mechanism requires username and password, or logdata");
  }

  uint32_t uMaxTokenSize = 0;
  uMajor = m_bridge.gss_init(&m_con.m_pSecurity, uLog, &uMinor, &uMaxTokenSize, nullptr, sHost.c_str(),
                             sQuotedUserName.size(), sQuotedUserName.c_str(), sQuotedPassword.size(),
                             sQuotedPassword.c_str(), 0, nullptr);
  if (uMajor != 0) return gssFailure("gss_init", uMajor, uMinor);
  if (m_con.hasDebugLog()) debugLog("gss_init SUCCESS");

  // Asked here for the log. connect() asks again after the token exchange, and that later answer
  // decides what goes into the credential text.
  int nGenCred = m_bridge.gss_gen_cred_from_logon(&m_con.m_pSecurity);
  if (m_con.hasDebugLog()) debugLog(plat::Logf("gss_gen_cred_from_logon returned %v", nGenCred));
  return Error();
}

Error logonSequence::tokenExchange() {
  // Holds the bridge's latest token and is replaced after each successful step. The bridge and the
  // gateway take turns: a token goes out in an SSO request parcel, the gateway's SSO response goes
  // back into the bridge, and that yields the next token.
  plat::SecretBytes abToken;
  // One call of the bridge: its next token, and whether the context is
  // complete.
  const auto bridgeStep = [&](std::optional<plat::ByteView> abInput) -> Error {
    // On an error abToken and m_bComplete keep their former values, and the callers return at once
    // without using them.
    corvantaConnection::gssStep step = m_con.doGssCall(abInput);
    if (step.err) return step.err;
    m_bComplete = step.bComplete;
    abToken = std::move(step.abToken);
    return Error();
  };
  // The bridge's answer to the token in the gateway's reply.
  const auto answer = [&](plat::ByteView abSSOResponse) -> Error {
    plat::Result<plat::Bytes> replyToken = parseSSOResponseToken(m_con, abSSOResponse);
    if (replyToken.err) return replyToken.err;
    Error err = bridgeStep(plat::ByteView(replyToken.value));
    // The wipe comes before the return and is not skipped when the bridge refused the token, which
    // is why the error is kept in a variable first.
    plat::secureZero(replyToken.value);
    return err;
  };
  // No input token marks the opening call: the gateway has sent nothing yet, and the bridge speaks
  // first.
  if (Error err = bridgeStep(std::nullopt)) return err;

  // The Assign exchange carries the first token.
  secretParcels parcels;
  {
    // Trip 0 travels in the same message as the Assign parcel; the separate SSO messages below
    // start at trip 2. The finished parcel is moved into the list, so the token is not left in a
    // second copy.
    plat::Result<plat::Bytes> sso = makeSSORequestParcel(m_con, 0, abToken.bytes());
    if (sso.err) return sso.err;
    parcels.a.push_back(makeAssignParcel());
    parcels.a.push_back(std::move(sso.value));
  }
  plat::Bytes abMessage = m_con.makeMessage(kClassRequest, kKindAssign, 0, parcels.a);
  plat::Bytes abReply;
  if (Error err = exchange(abMessage, "Assign", abReply)) return err;
  if (Error err = parseAssignResponse(m_con, abReply)) return err;
  plat::Result<plat::Bytes> ssoResponse = ssoResponseOfReply(m_con, abReply, true);
  if (ssoResponse.err) return ssoResponse.err;
  // The bridge was complete with its first token, so the reply's token is not fed back. The
  // response parcel has nevertheless been checked above, so a refusal by the gateway is still
  // reported.
  if (m_bComplete) return Error();
  if (Error err = answer(ssoResponse.value)) return err;

  // Counted wider than its byte, so that the trip after the last one is
  // seen rather than wrapping to 0.
  unsigned uTrip = 2;
  // The token is tested rather than m_bComplete, because the step that completes the context may
  // still produce a last token that the gateway must receive. In that case the loop sends it once
  // and leaves at the break below.
  while (!abToken.empty()) {
    // Trips 2, 4 and so on up to 254 make 127 messages, the number given in the error text. After
    // trip 254 the counter stands at 256 and a further token is refused here.
    if (uTrip > kLastTrip) {
      return m_con.makeDriverError(Error(), "The security token exchange did not complete within %v single-sign-on "
                                            "messages",
                                   kLastTrip / 2);
    }
    plat::Result<plat::Bytes> sso = makeSSORequestParcel(m_con, uint8_t(uTrip), abToken.bytes());
    if (sso.err) return sso.err;
    // Declared inside the loop so that the token's parcel is wiped at the end of each turn, before
    // the next one is built.
    secretParcels ssoParcels;
    ssoParcels.a.push_back(std::move(sso.value));
    abMessage = m_con.makeMessage(kClassRequest, kKindSSO, 0, ssoParcels.a);
    if (Error err = exchange(abMessage, "SSO", abReply)) return err;
    ssoResponse = ssoResponseOfReply(m_con, abReply, false);
    if (ssoResponse.err) return ssoResponse.err;
    // Tested after the reply has been read, so that a failure parcel answering the last token ends
    // the logon instead of being missed.
    if (m_bComplete) break;
    if (Error err = answer(ssoResponse.value)) return err;
    uTrip += 2;
  }
  return Error();
}

// Sends the credentials and session settings, then takes over what the gateway returns. It must
// follow tokenExchange, since both the actual mechanism and the question of generated credentials
// are put to the bridge's context.
Error logonSequence::connect() {
  const ConParams& params = m_con.m_params;
  const uint64_t uLog = params.M_uLog;
  uint32_t uMinor = 0;

  qxgss_buffer_desc_struct name;
  uint32_t uMajor = m_bridge.gss_get_actual_mech_name(&m_con.m_pSecurity, uLog, &uMinor, &name);
  if (uMajor != 0) return gssFailure("gss_get_actual_mech_name", uMajor, uMinor);
  if (m_con.hasDebugLog()) debugLog("gss_get_actual_mech_name SUCCESS");
  plat::Bytes abMechName;
  uMajor = takeBridgeBuffer(m_bridge, name, abMechName);
  if (uMajor != 0) return gssFailure("do_gss_release_buffer", uMajor, 0);
  if (m_con.hasDebugLog()) debugLogHexDump("abyMechName:", abMechName);

  const int nGenCred = m_bridge.gss_gen_cred_from_logon(&m_con.m_pSecurity);
  // When the mechanism supplies the credentials, composeCredString leaves the user name and
  // password out of the text, and an account is still sent.
  const bool bGeneratedCredentials = nGenCred != 0;
  plat::SecretText sCredentials(
      composeCredString(bGeneratedCredentials, params.M_sUserName, m_sPassword.view(), params.M_sAccount));
  if (m_con.hasDebugLog()) {
    // A second text is composed for the log with the password replaced by three asterisks. An
    // empty password stays empty, so the log still shows that none was given.
    std::string sMasked = composeCredString(bGeneratedCredentials, params.M_sUserName,
                                            m_sPassword.empty() ? "" : "***", params.M_sAccount);
    debugLog(plat::Logf("gss_gen_cred_from_logon returned %v, bGeneratedCredentials=%v, sCredentials=%v", nGenCred,
                           bGeneratedCredentials, sMasked));
  }

  secretParcels parcels;
  // The list includes the credential text in its logon parcel, hence the wiping holder.
  parcels.a = makeConnectParcels(m_con, sCredentials.view(), gatherClientAttributeFacts(m_con));
  plat::Bytes abMessage = m_con.makeMessage(kClassRequest, kKindConnect, kNewRequestNumber, parcels.a);
  plat::Bytes abReply;
  if (Error err = exchange(abMessage, "Connect", abReply)) return err;
  // Must pass before the session is marked as logged on; a refused Connect leaves nothing to log
  // off.
  if (Error err = processMessageSuccessOrError(m_con, abReply, true)) return err;

  // The gateway holds a session from here on: a failure below must log it
  // off again, so the session counts as logged on first.
  m_con.m_bLoggedOn = true;
  m_con.m_uLogonSequenceNumber = params.M_uLogonSequenceNumber;
  Error err = processConnectReplyParcels(m_con, abReply);
  if (err) {
    // Ends the gateway's session; Close keeps the first error. A failed
    // logon's close, on the way out of the host's create: one deadline for
    // all of it, taken now (no cancel of the host's reaches a logon).
    Error errClose = m_con.Close(plat::cleanUpDeadline(plat::Background(), m_con.m_durAbortReplyTimeout));
    if (errClose && m_con.hasDebugLog()) debugLog(plat::Logf("Close after a failed logon: %v", errClose));
  }
  return err;
}

}  // namespace

// A local static is created on first use, and the language makes that creation safe between
// threads. It therefore also works for a caller that runs during the set-up of other static
// objects.
std::mutex& g_mutexGssInit() {
  static std::mutex s_mutex;
  return s_mutex;
}

std::string quoteLogonName(std::string_view s) { return s.empty() ? std::string() : quoteWith(s, '"'); }

// Builds the logon text from up to three parts: user and password in double quotes, account in
// single quotes. User joe, password a"b and account x give "joe","a""b",'x'. The commas hold the
// places: without a password the result is "joe",,'x', and an account alone gives ,,'x'. With
// nothing to send the text is empty.
std::string composeCredString(bool bGeneratedCredentials, std::string_view sUserName, std::string_view sPassword,
                              std::string_view sAccount) {
  if (bGeneratedCredentials) {
    sUserName = {};
    sPassword = {};
  }
  std::string s;
  // One allocation: a text that holds the password is not left behind in
  // a buffer that growth gave up.
  s.reserve(2 * (sUserName.size() + sPassword.size() + sAccount.size()) + 8);
  // The reservation above covers the worst case: each character doubled, plus three pairs of
  // quotes and two commas, which are the extra 8.
  if (!sUserName.empty()) s += quoteWith(sUserName, '"');
  if (!sPassword.empty() || !sAccount.empty()) s += ',';
  if (!sPassword.empty()) {
    std::string sQuoted = quoteWith(sPassword, '"');
    s += sQuoted;
    // The quoted password is a separate copy, given a name so that it can be wiped once it has
    // been appended.
    plat::secureZero(sQuoted);
  }
  if (!sAccount.empty()) {
    s += ',';
    s += quoteWith(sAccount, '\'');
  }
  return s;
}

plat::Bytes makeAssignParcel() {
  // The body is 32 zero bytes: the parcel carries no values of its own, and the token goes in the
  // SSO parcel next to it.
  plat::Bytes abBody(kAssignBodyLength, 0);
  return makeParcelEx(false, PCLASSIGN, {plat::ByteView(abBody)});
}

plat::Result<plat::Bytes> makeSSORequestParcel(const corvantaConnection& con, uint8_t uTrip, plat::ByteView abToken) {
  // The length field has 16 bits. Without this check a token of 65536 bytes would be announced
  // with length 0.
  if (abToken.size() > 0xFFFF) {
    return {{}, con.makeDriverError(Error(), "The security token of %v bytes does not fit a PCLSSOREQ parcel",
                                    abToken.size())};
  }
  // The four-byte head is a zero byte, the trip number and the token length. A token of 300 bytes
  // therefore makes a body of 304.
  uint8_t abHead[4] = {0, uTrip, 0, 0};
  plat::putU16(abHead + 2, uint16_t(abToken.size()));
  return {makeParcelEx(false, PCLSSOREQ, {plat::ByteView(abHead), abToken}), Error()};
}

plat::Result<plat::Bytes> parseSSOResponseToken(const corvantaConnection& con, plat::ByteView abBody) {
  // This test also protects the subtraction further down, which would wrap to a huge number for a
  // body under 6 bytes.
  if (abBody.size() < kSSOResponseTokenOffset) {
    return {{}, con.makeDriverError(Error(), "Malformed PCLSSORESP parcel: its body of %v bytes is too short for the "
                                             "token length",
                                    abBody.size())};
  }
  const size_t nLength = plat::getU16(abBody.data() + 4);
  // A body of 10 bytes has room for a token of at most 4. A length of 0 is accepted and gives an
  // empty token; bytes after the token are ignored.
  if (nLength > abBody.size() - kSSOResponseTokenOffset) {
    return {{}, con.makeDriverError(Error(), "Malformed PCLSSORESP parcel: its token of %v bytes runs past the "
                                             "parcel's end (%v bytes left)",
                                    nLength, abBody.size() - kSSOResponseTokenOffset)};
  }
  auto first = abBody.begin() + kSSOResponseTokenOffset;
  return {plat::Bytes(first, first + ptrdiff_t(nLength)), Error()};
}

plat::Bytes makeSessionOptionsParcel(const corvantaConnection& con) {
  const std::string& sTMode = con.m_params.M_sTMode;
  // The options are read by position, so their order must not change. The first byte is the first
  // character of the transaction mode, or 0 if none is set, and the sixth is '1' when the
  // gateway's configuration reports the workload check.
  uint8_t abBody[10] = {
      uint8_t(sTMode.empty() ? 0 : sTMode[0]),
      'N',
      'N',
      'D',
      'E',
      uint8_t(con.m_config.M_uCheckWorkloadSupport != 0 ? '1' : 0),
      0,
      0,
      1,
      0};
  return makeParcelEx(false, PCLSESSOPT, {plat::ByteView(abBody)});
}

plat::Bytes makeConnectParcel(const corvantaConnection& con) {
  // Layout of the 24 bytes: partition name padded with blanks to 16, logon sequence number at 16,
  // connect function at 20, and two zero bytes. The resize must come before the two numbers are
  // written, or they would land past the end of the vector.
  plat::Bytes abBody = fixedWidthBytes(con.m_params.M_sPartition, 16, ' ');
  abBody.resize(24, 0);
  plat::putU32(abBody.data() + 16, con.m_params.M_uLogonSequenceNumber);
  plat::putU16(abBody.data() + 20, con.m_params.M_uConnectFunction);
  return makeParcelEx(false, PCLCONNECT, {plat::ByteView(abBody)});
}

std::string composeLogonSourceString(const corvantaConnection& con, const clientAttributeFacts& facts) {
  std::string s;
  // Fields are separated by single blanks and the long ones are limited in width. Host db1,
  // process 4711, user joe and program /usr/bin/app give "db1 4711 joe app 01 LSS". A missing
  // program name is written as a dash so that its place is not empty.
  s += limitWidthUTF8(con.m_params.M_sHostName, 30);
  s += ' ';
  s += facts.sProcessID;
  s += ' ';
  s += limitWidthUTF8(facts.sUserName, 20);
  s += ' ';
  s += limitWidthUTF8(pathBaseName(facts.sProgramName.empty() ? "-" : facts.sProgramName), 32);
  s += " 01 LSS";
  return s;
}

std::vector<plat::Bytes> makeConnectParcels(const corvantaConnection& con, std::string_view sCredentials,
                                            const clientAttributeFacts& facts) {
  std::vector<plat::Bytes> a;
  // Five is the largest number of parcels this function can add, so the list is not reallocated
  // while it grows.
  a.reserve(5);
  a.push_back(makeParcelEx(false, PCLLOGON, {plat::asBytes(sCredentials)}));
  a.push_back(makeSessionOptionsParcel(con));
  a.push_back(makeConnectParcel(con));
  // The gateway's support level decides how the client describes itself: level 0 gets the logon
  // source text, level 1 gets the text and the client attributes parcel, and level 2 or higher
  // gets the attributes alone.
  const uint8_t uLevel = con.m_config.M_uClientAttributesParcelSupport;
  if (uLevel < 2) {
    std::string sLogonSource = composeLogonSourceString(con, facts);
    a.push_back(makeParcelEx(false, PCLDATA, {plat::asBytes(sLogonSource)}));
  }
  if (uLevel >= 1) a.push_back(composeClientAttributesParcel(con, facts));
  return a;
}

std::string composeDatabaseCommand(const corvantaConnection& con) {
  // Quoting keeps the name a single identifier whatever it contains: my"db becomes DATABASE
  // "my""db". In ANSI mode the commit travels in the same request.
  std::string s = "DATABASE " + quoteWith(con.m_params.M_sDatabase, '"');
  if (isAnsiMode(con)) s += " ; COMMIT";
  return s;
}

// Finds the SSO response in a reply and returns a copy of its body, since the parcel views point
// into the reply buffer that the caller uses again. The whole reply is walked before returning, so
// a failure parcel wins even when it follows the response.
plat::Result<plat::Bytes> ssoResponseOfReply(corvantaConnection& con, plat::ByteView abReply, bool bAssign) {
  const std::string_view sTitle = bAssign ? "Assign" : "SSO";
  if (abReply.size() < MESSAGE_HEADER_LENGTH) {
    return {{}, con.makeDriverError(Error(), "Malformed %v reply: %v bytes, shorter than a message header", sTitle,
                                    abReply.size())};
  }
  plat::Result<std::vector<plat::ByteView>> parcels =
      getParcelHeadersFromCurrent(abReply.subspan(MESSAGE_HEADER_LENGTH));
  if (parcels.err) return {{}, con.makeDriverError(parcels.err, "Malformed %v reply", sTitle)};
  std::optional<plat::ByteView> abSSOResponse;
  const size_t nCount = parcels.value.size();
  for (size_t i = 0; i < nCount; ++i) {
    plat::Result<ParcelView> pv = viewParcel(parcels.value[i]);
    if (pv.err) return {{}, con.makeDriverError(pv.err, "Malformed %v reply", sTitle)};
    const uint16_t uFlavor = pv.value.uCookedFlavor;
    if (con.hasDebugLog()) {
      debugLog(plat::Logf("Parcel %v of %v %v %v", i + 1, nCount, nameOf(FLAVOR, uFlavor), uFlavor));
    }
    // A failure parcel ends the logon in both kinds of reply, an error parcel only in the Assign
    // reply. In an SSO reply an error parcel is passed over like other flavors.
    if (uFlavor == PCLFAILURE || (bAssign && uFlavor == PCLERROR)) {
      return {{}, con.makeChainedDatabaseError(Error(), parcels.value[i])};
    }
    if (uFlavor == PCLSSORESP) {
      // A cut-off response must be refused here, because its shortened body could otherwise be
      // taken for a whole one.
      if (pv.value.bTruncated) {
        return {{}, con.makeDriverError(Error(), "Malformed %v reply: its PCLSSORESP parcel declares %v bytes, more "
                                                 "than the %v received",
                                        sTitle, pv.value.uLength, parcels.value[i].size())};
      }
      abSSOResponse = pv.value.abBody;
    }
  }
  // The optional tells a missing parcel from one with an empty body. The latter gets through here
  // and is turned down by parseSSOResponseToken when the token is read.
  if (!abSSOResponse) {
    return {{}, con.makeDriverError(Error(), "The Corvanta Database did not provide the expected SSO Response parcel")};
  }
  return {plat::Bytes(abSSOResponse->begin(), abSSOResponse->end()), Error()};
}

// Takes over the logon sequence number and the security policy from a successful Connect reply;
// other flavors are skipped. It does not look for failure parcels, so processMessageSuccessOrError
// must have accepted the reply first. An error from one parcel stops the walk.
Error processConnectReplyParcels(corvantaConnection& con, plat::ByteView abReply) {
  if (abReply.size() < MESSAGE_HEADER_LENGTH) {
    return con.makeDriverError(Error(), "Malformed Connect reply: %v bytes, shorter than a message header",
                               abReply.size());
  }
  plat::Result<std::vector<plat::ByteView>> parcels =
      getParcelHeadersFromCurrent(abReply.subspan(MESSAGE_HEADER_LENGTH));
  if (parcels.err) return con.makeDriverError(parcels.err, "Malformed Connect reply");
  for (plat::ByteView abParcel : parcels.value) {
    plat::Result<ParcelView> pv = viewParcel(abParcel);
    if (pv.err) return con.makeDriverError(pv.err, "Malformed Connect reply");
    if (pv.value.uCookedFlavor == PCLLSN) {
      if (Error err = processLSNParcel(con, abParcel)) return err;
    } else if (pv.value.uCookedFlavor == PCLSECURITYPOLICY) {
      if (Error err = processSecurityPolicyParcel(con, abParcel)) return err;
    }
  }
  return Error();
}

// --- The connection's logon operations ----------------------------------

corvantaConnection::gssStep corvantaConnection::doGssCall(std::optional<plat::ByteView> abInputToken) {
  if (hasTraceLog()) traceLog(plat::Logf("> enter doGssCall %v", String()));
  gssStep step;
  // Moves the result out, so it may be called just once, as the last act before returning.
  auto leave = [&]() {
    if (hasTraceLog()) traceLog(plat::Logf("< leave doGssCall %v", String()));
    return std::move(step);
  };
  securityBridge& bridge = activeSecurityBridge();

  // Tokens can carry credentials: their bytes stay out of the log.
  if (hasDebugLog()) {
    debugLog(abInputToken ? plat::Logf("doGssCall input token: %v bytes", abInputToken->size())
                          : plat::LogText("doGssCall input token is nil"));
  }
  // The bridge takes a pointer to writable memory while the caller's view is read-only, so the
  // token is copied. The copy lives until the function returns, past gss_call, and is wiped then.
  plat::SecretBytes abInput;
  if (abInputToken) abInput = plat::Bytes(abInputToken->begin(), abInputToken->end());
  qxgss_buffer_desc_struct input;
  if (abInputToken) {
    input.length = abInput.size();
    input.value = abInput.data();
  }
  qxgss_buffer_desc_struct output;
  uint32_t uMinor = 0;
  const uint32_t uMajor = bridge.gss_call(&m_pSecurity, m_params.M_uLog, &uMinor, &input, &output);
  // Status 0 means the context is complete, but there may still be an output token for the
  // gateway, so this case goes on to the shared code below.
  if (uMajor == 0) {
    step.bComplete = true;
    if (hasDebugLog()) debugLog("gss_call SUCCESS - Complete");
  } else if (uMajor == kKovassoContinueNeeded) {
    if (hasDebugLog()) debugLog("gss_call SUCCESS - Continue needed");
  } else {
    plat::Bytes abIgnored;
    // The output buffer is released after a failure as well. Its contents and the release status
    // are discarded so that the codes from gss_call are the ones reported.
    takeBridgeBuffer(bridge, output, abIgnored);
    plat::secureZero(abIgnored);
    // The text is fetched now because it needs the security record, which logonSequence::run frees
    // once the error has reached it.
    const std::string sText = bridge.minorStatusText(&m_pSecurity, uMinor);
    step.err = makeSecurityError("gss_call", uMajor, uMinor,
                                 sText.empty() ? Error() : plat::Errorf("security library: %v", sText));
    return leave();
  }

  if (hasDebugLog()) debugLog(plat::Logf("doGssCall outputBuffer.length=%v", output.length));
  uint32_t uRelMinor = 0;
  const uint32_t uRel = takeBridgeBuffer(bridge, output, step.abToken, &uRelMinor);
  if (uRel != 0) {
    // A failed release fails the whole step, even though the token had already been copied. It is
    // wiped so that no usable token goes out alongside an error.
    plat::secureZero(step.abToken);
    step.abToken.clear();
    step.err = makeSecurityError("do_gss_release_buffer", uRel, uRelMinor);
    return leave();
  }
  if (hasDebugLog()) {
    debugLog("do_gss_release_buffer SUCCESS");
    debugLog(step.abToken.empty() ? plat::LogText("doGssCall output token is zero bytes")
                                  : plat::Logf("doGssCall output token: %v bytes", step.abToken.size()));
  }
  return leave();
}

plat::Result<std::shared_ptr<corvantaConnection>> newCorvantaConnection(
    const ConParams& params, sessionCommandRunner runCommand,
    std::span<const std::shared_ptr<exchangeBreaker>> aLeaders) {
  auto con = std::make_shared<corvantaConnection>();
  con->m_sConnectionID = corvantaConnection::newConnectionID();
  con->m_params = params;
  // The links are made before the logon starts, so the breaker is already a follower during the
  // first exchange. Null entries in the list are skipped.
  for (const std::shared_ptr<exchangeBreaker>& p : aLeaders) {
    if (p) p->addFollower(con->m_breaker);
  }
  if (con->hasTraceLog()) traceLog(plat::Logf("> enter newCorvantaConnection %v", *con));
  auto traceLeave = [&con] {
    if (con->hasTraceLog()) traceLog(plat::Logf("< leave newCorvantaConnection %v", *con));
  };

  // The sequence is a temporary that is gone at the end of this statement. Its decrypted password,
  // logon data and deadline therefore do not last into the session commands below.
  Error err = logonSequence(*con).run();
  if (err) {
    traceLeave();
    return {nullptr, err};
  }
  // No error but not logged on is the outcome of mechanism NONE. Startup and database settings are
  // not acted on in that case.
  if (!con->m_bLoggedOn) {
    traceLeave();
    return {std::move(con), Error()};
  }

  // The session commands go through the ordinary request path. A failure
  // ends the session cleanly (Logoff, security context, socket) and the
  // closed connection comes back with the request's error.
  const bool bCommands = params.M_bRunStartup || !params.M_sDatabase.empty();
  // A missing runner matters only when there is something to run. The error then takes the same
  // path as a failed command, so the session is closed below.
  if (bCommands && runCommand == nullptr) {
    err = con->makeDriverError(Error(), "The session commands of the logon were given no request path to run on");
  }
  // The startup request runs before the default database is set, and a failure in it skips the
  // DATABASE command. Both use the background context, so the logon timeout does not limit them.
  if (!err && params.M_bRunStartup) err = runCommand(con, plat::Background(), kRunStartupCommand);
  if (!err && !params.M_sDatabase.empty()) {
    err = runCommand(con, plat::Background(), composeDatabaseCommand(*con));
  }
  // A failed logon's close, on the way out of the host's create: one
  // deadline for all of it, taken now.
  if (err) {
    err = con->chainErrors(err, con->Close(plat::cleanUpDeadline(plat::Background(), con->m_durAbortReplyTimeout)));
  }
  traceLeave();
  // Unlike a failed logon, which returns a null pointer, a failed session command returns the
  // closed connection together with its error.
  return {std::move(con), err};
}

}  // namespace corvantasql
