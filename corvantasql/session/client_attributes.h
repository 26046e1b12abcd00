// The client-attributes parcel of the Connect message: who the client is
// (host, process, user, program and call stack, platform, run time, driver
// kind and version) and how it is connected (transport-security facts, the
// socket's two endpoints, the host name connected, confidentiality).
//
// The parcel carries only those facts. It is built from the parameters that
// describe the client and the connection, never from the credentials: no
// password, logon data, token or account reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace corvantasql {

class corvantaConnection;

// Every text item is cut to this many characters before its length is taken.
inline constexpr size_t kClientAttributeMaxChars = 500;

// What the parcel reads from the process and the machine rather than from
// the connection's parameters and configuration. gatherClientAttributeFacts
// fills it from the system; tests fill it by hand so the bytes are exact.
struct clientAttributeFacts {
  std::string sProcessID;       // decimal
  std::string sUserName;        // empty when it cannot be found
  std::string sProgramName;     // the executable's full path, "-" when unknown
  std::string sStack;           // module names of the call stack, blank-separated
  std::string sPlatform;        // G_sPlatform
  std::string sRuntime;         // G_sRuntime
  std::string sVersionNumber;   // G_sVersionNumber as one read
  std::string sLocalAddr;       // the socket's "ip:port" ends; empty without a socket
  std::string sRemoteAddr;
  bool bTLSSocket = false;
};

// The facts of this process and of the connection's socket.
clientAttributeFacts gatherClientAttributeFacts(const corvantaConnection& con);

// The whole parcel, header included, with the facts of this process; reads
// nothing from the network and cannot fail.
plat::Bytes composeClientAttributesParcel(const corvantaConnection& con);
// The same from given facts.
plat::Bytes composeClientAttributesParcel(const corvantaConnection& con, const clientAttributeFacts& facts);

// The first `nMaxChars` characters of the text; a byte that does not begin
// a valid UTF-8 sequence counts as one character.
std::string_view limitCharsUTF8(std::string_view s, size_t nMaxChars);

// The one-letter confidentiality type: V VERIFY-FULL, C VERIFY-CA, R any
// other mode on a TLS socket; on a plain socket F or H (PREFER, REQUIRE)
// and E or U (DISABLE, ALLOW), the first of each pair when "encryptdata"
// is on.
char clientConfType(int nSSLModeLevel, bool bTLSSocket, bool bEncryptData);

}  // namespace corvantasql
