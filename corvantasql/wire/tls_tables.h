// The TLS cipher suites and protocol versions that "sslcipher" and
// "sslprotocol" accept, built once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvantasql {

struct CipherSuite {
  std::string sName;
  uint16_t uID;
  std::vector<uint16_t> auVersions;  // protocol versions the suite works with
};

struct TLSTables {
  std::vector<CipherSuite> g_aCiphers;         // 25 suites, in table order
  std::vector<uint16_t> g_auTLSVersions;       // each version once
  std::map<std::string, uint16_t> g_mapCipherNameToID;
  std::map<uint16_t, std::string> g_mapTLSVersionIDToName;
  std::map<std::string, uint16_t> g_mapTLSVersionNameToID;
};

// Built on first use, safely under concurrent first calls.
const TLSTables& tlsTables();

}  // namespace corvantasql
