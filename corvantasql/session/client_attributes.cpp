/*
 * Encodes facts about the client and its connection as a run of id, length and value items and
 * wraps them in one parcel. The compose function that takes only the connection first gathers the
 * facts of the process and socket, then hands them to the one that takes both. That one writes the
 * items in a fixed order through a small writer and closes them with an end item. The connection
 * is only read and nothing is kept between calls, so the socket facts are those of the moment of
 * the call.
 */
#include "corvantasql/session/client_attributes.h"

#include <unistd.h>

#include <string>

#include "corvantasql/session/connection.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/session/logon.h"
#include "corvantasql/base/os_helpers.h"
#include "corvantasql/base/text_helpers.h"
#include "corvantasql/wire/transport.h"
#include "corvantasql/session/version.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"
#include "platform/utf8.h"

namespace corvantasql {

namespace {

// Item ids of the parcel body.
enum : uint16_t {
  kItemHost = 7,
  kItemProcessID = 8,
  kItemUserName = 9,
  kItemProgram = 10,
  kItemOsName = 11,
  kItemVmName = 22,
  kItemClientKind = 28,
  kItemVersion = 29,
  kItemFeatures = 30,
  kItemLocalHost = 31,
  kItemLocalPort = 32,
  kItemRemoteHost = 33,
  kItemRemotePort = 34,
  kItemConnectedHost = 45,
  kItemConfType = 58,
  kItemEnd = 0x7FFF,
};

class attributeWriter {
 public:
  // id, length = 1 + bytes, the UTF-8 character-set code, the bytes.
  void text(uint16_t uId, std::string_view s) {
    // The cut also keeps the 16-bit length in range: 500 characters of at most 4 bytes are 2000
    // bytes, so the largest length is 2001. The text "G" gets length 2, one byte for the character
    // set and one for the letter.
    const std::string_view sCut = limitCharsUTF8(s, kClientAttributeMaxChars);
    m_w.u16(uId).u16(static_cast<uint16_t>(1 + sCut.size())).u8(kCharsetUTF8).text(sCut);
  }
  void number(uint16_t uId, uint16_t uValue) {
    m_w.u16(uId).u16(2).u16(uValue);
  }
  void letter(uint16_t uId, char c) {
    m_w.u16(uId).u16(1).u8(static_cast<uint8_t>(c));
  }
  void end() {
    m_w.u16(kItemEnd).u16(0);
  }
  const plat::Bytes& bytes() const { return m_w.data(); }

 private:
  plat::BeWriter m_w;
};

std::string orDefault(const std::string& s, std::string_view sDefault) {
  return s.empty() ? std::string(sDefault) : s;
}

// The executable's path, then the "client_stack" parameter and the
// driver's own stack text, each after a blank when not empty.
std::string programNameAndStack(const corvantaConnection& con, const clientAttributeFacts& facts) {
  // All three parts share one item and so one character limit; a long path or client text leaves
  // less room for the call stack at the end.
  std::string s = facts.sProgramName;
  if (!con.m_params.M_sClientStack.empty()) s += " " + con.m_params.M_sClientStack;
  if (!facts.sStack.empty()) s += " " + facts.sStack;
  return s;
}

const char* yesNo(bool b) { return b ? "Y" : "N"; }

// The client's own "client_extra" text first, unchanged, then the run time,
// the character sets and the session's transport-security facts.
std::string featureText(const corvantaConnection& con, const clientAttributeFacts& facts) {
  const ConParams& p = con.m_params;
  const config& cfg = con.m_config;
  // No separator is added after the client's text, so "a=1;" gives "a=1;RT=...". The whole string
  // is later cut from its end, so a long client text costs the last entries first.
  std::string s = p.M_sClientExtra;
  s += "RT=" + facts.sRuntime + ";";
  s += "SCS=UTF8;";
  s += "CCS=UTF8;";
  // Y needs both the client's parameter and a nonzero value in the session's configuration; either
  // one alone gives N. SIP below follows the same rule.
  s += std::string("LOB=") + yesNo(p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0) + ";";
  s += std::string("SIP=") + yesNo(p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0) + ";";
  s += std::string("TM=") + (isAnsiMode(con) ? "A" : "K") + ";";
  s += std::string("ENC=") + yesNo(p.M_bEncryptData) + ";";
  s += "DP=" + std::to_string(p.M_uDbsPort) + ";";
  s += "HP=" + std::to_string(p.M_uHTTPSPort) + ";";
  s += "SSL=" + std::to_string(p.m_nSSLModeLevel) + ";";
  s += "SSLM=" + p.M_sSSLMode + ";";
  // The certificate status is taken over from the chosen connect attempt; U is written when that
  // attempt left it empty.
  s += "CERT=" + orDefault(con.m_sCertStatus, "U") + ";";
  s += std::string("BA=") + yesNo(con.m_bBrowserAuth) + ";";
  return s;
}

// The port of an "ip:port" text; a port that is not a 16-bit number gives
// what parse10Uint16 gives with its error (0, or 65535 when too large).
uint16_t portOf(std::string_view sAddr) { return parse10Uint16(portFromAddr(sAddr)).value; }

}  // namespace

// Moves forward one whole character at a time, so the cut cannot split a multi-byte sequence. For
// "aéb" and a limit of 2, the position goes from 0 to 1 to 3 and the result is "aé". The result is
// a view into the given text and must not outlive it.
std::string_view limitCharsUTF8(std::string_view s, size_t nMaxChars) {
  size_t nPos = 0;
  for (size_t nChars = 0; nChars < nMaxChars && nPos < s.size(); ++nChars) {
    nPos += plat::decodeRune(s.substr(nPos)).len;
  }
  return s.substr(0, nPos);
}

char clientConfType(int nSSLModeLevel, bool bTLSSocket, bool bEncryptData) {
  // The two verifying modes are answered before the socket is looked at, and the TLS test comes
  // before the plain-socket letters. So level 4 with encryption gives R on a TLS socket and F on a
  // plain one.
  if (nSSLModeLevel == 6) return 'V';
  if (nSSLModeLevel == 5) return 'C';
  if (bTLSSocket) return 'R';
  if (nSSLModeLevel == 3 || nSSLModeLevel == 4) return bEncryptData ? 'F' : 'H';
  return bEncryptData ? 'E' : 'U';
}

clientAttributeFacts gatherClientAttributeFacts(const corvantaConnection& con) {
  clientAttributeFacts facts;
  facts.sProcessID = std::to_string(static_cast<long long>(::getpid()));
  facts.sUserName = getOSUserName();
  facts.sProgramName = getOSProgramName(con);
  facts.sStack = simpleStack(" ");
  facts.sPlatform = G_sPlatform;
  facts.sRuntime = G_sRuntime;
  facts.sVersionNumber = G_sVersionNumber.get();
  // Without a socket both addresses stay empty and the TLS flag stays false.
  if (con.m_socket) {
    facts.sLocalAddr = con.m_socket->localAddr();
    facts.sRemoteAddr = con.m_socket->remoteAddr();
    facts.bTLSSocket = con.m_socket->isTLS();
  }
  return facts;
}

plat::Bytes composeClientAttributesParcel(const corvantaConnection& con) {
  return composeClientAttributesParcel(con, gatherClientAttributeFacts(con));
}

plat::Bytes composeClientAttributesParcel(const corvantaConnection& con, const clientAttributeFacts& facts) {
  if (con.hasTraceLog()) traceLog(plat::Logf("> enter composeClientAttributesParcel %v", con.String()));
  const ConParams& p = con.m_params;

  attributeWriter w;
  w.text(kItemHost, p.M_sHostName);
  w.text(kItemProcessID, facts.sProcessID);
  w.text(kItemUserName, facts.sUserName);
  w.text(kItemProgram, programNameAndStack(con, facts));
  w.text(kItemOsName, orDefault(p.M_sClientOsName, facts.sPlatform));
  w.text(kItemVmName, orDefault(p.M_sClientVmName, facts.sRuntime));
  w.text(kItemClientKind, orDefault(p.M_sClientKind, "G"));
  w.text(kItemVersion, facts.sVersionNumber);
  w.text(kItemFeatures, featureText(con, facts));
  w.text(kItemLocalHost, hostFromAddr(facts.sLocalAddr));
  w.number(kItemLocalPort, portOf(facts.sLocalAddr));
  w.text(kItemRemoteHost, hostFromAddr(facts.sRemoteAddr));
  w.number(kItemRemotePort, portOf(facts.sRemoteAddr));
  // The item is left out when it would add nothing: the connected name is empty when the target
  // was given as a bare address, and may equal the host name already written.
  if (!con.m_sConnectedHostName.empty() && con.m_sConnectedHostName != p.M_sHostName) {
    w.text(kItemConnectedHost, con.m_sConnectedHostName);
  }
  w.letter(kItemConfType, clientConfType(p.m_nSSLModeLevel, facts.bTLSSocket, p.M_bEncryptData));
  // The end marker has to come after the last item, so new items belong above this line.
  w.end();

  plat::Bytes abParcel = makeParcelEx(false, PCLCLIENTATTRIBUTES, {plat::ByteView(w.bytes())});
  if (con.hasTraceLog()) {
    traceLog(plat::Logf("< leave composeClientAttributesParcel %v len=%v", con.String(), abParcel.size()));
  }
  return abParcel;
}

}  // namespace corvantasql
