// Host discovery: turns the "host" parameter into the list of host-name and
// address pairs that the connect step tries. A host name is expanded into
// the gateway's numbered communication-processor names (<base>cop1<domain>,
// <base>cop2<domain>, ...), and successive sessions of the process start at
// successive ones, so that sessions spread over the communication
// processors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace corvantasql {

using plat::Error;
class corvantaConnection;

// The system resolver as discovery uses it: the addresses of a name as
// texts, in the resolver's order. An address text resolves to itself.
using LookupHostFunc = std::function<plat::Result<std::vector<std::string>>(const std::string& sHostName)>;

// The resolver that discovery uses unless a caller passes another one.
const LookupHostFunc& defaultLookupHost();

// One name's look-up, done once: later calls return the stored result.
class nameLookup {
 public:
  nameLookup(const corvantaConnection& con, std::string sHostName, const LookupHostFunc& lookupHost)
      : m_con(&con), m_sHostName(std::move(sHostName)), m_lookupHost(&lookupHost) {}

  struct Addresses {
    std::string sHostName;
    std::vector<std::string> asAddresses;
    Error err;
  };
  // The name, its addresses and the look-up's error ("Hostname lookup
  // failed for <name>", caused by the resolver's error).
  Addresses getAddresses();

 private:
  const corvantaConnection* m_con;
  std::string m_sHostName;
  bool m_bLookupDone = false;
  std::vector<std::string> m_aAddresses;
  Error m_err;
  const LookupHostFunc* m_lookupHost;
};

struct lookupResult {
  std::string m_sHostName;
  std::vector<std::string> m_asAddresses;  // in the resolver's order
};

// One address and the name it was found under.
struct nameAddress {
  std::string m_sHostName;
  std::string m_sAddress;

  bool operator==(const nameAddress&) const = default;
};

void formatValue(std::string& out, const lookupResult& r, char verb);
void formatValue(std::string& out, const nameAddress& na, char verb);

// The connect targets of the connection's "host" parameter: each address
// once, under the first name it was found under, names in rotated order.
plat::Result<std::vector<nameAddress>> discoverCops(const corvantaConnection& con);
plat::Result<std::vector<nameAddress>> discoverCops(const corvantaConnection& con, const LookupHostFunc& lookupHost);

// Whether the text is an IPv4 or IPv6 address written out.
bool isIPAddressText(const std::string& s);

// Seeds the process-wide pseudo-random generator once, from the clock.
void randSeed();
// A number drawn uniformly from 0 .. n - 1 (n > 0) from that generator.
int randIntn(int n);

}  // namespace corvantasql
