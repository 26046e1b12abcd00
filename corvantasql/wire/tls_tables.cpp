// The TLS vocabulary of "sslcipher" and "sslprotocol": the cipher suites the
// TLS client is known by, with their identifiers and the protocol versions
// each works with, and the names of those versions.
#include "corvantasql/wire/tls_tables.h"

#include <algorithm>
#include <initializer_list>

namespace corvantasql {

namespace {

constexpr uint16_t SSL30 = 0x0300, TLS10 = 0x0301, TLS11 = 0x0302, TLS12 = 0x0303, TLS13 = 0x0304;

// Constant data, not vectors: the tables are built while the library is
// being loaded, possibly before this file's own initializers have run.
constexpr std::initializer_list<uint16_t> TLS10_TO_12{TLS10, TLS11, TLS12};
constexpr std::initializer_list<uint16_t> TLS12_ONLY{TLS12};
constexpr std::initializer_list<uint16_t> TLS13_ONLY{TLS13};

// The suites the TLS client offers by choice.
std::vector<CipherSuite> secureSuites() {
  return {
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, TLS10_TO_12},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, TLS10_TO_12},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, TLS12_ONLY},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, TLS12_ONLY},
      {"TLS_AES_128_GCM_SHA256", 0x1301, TLS13_ONLY},
      {"TLS_AES_256_GCM_SHA384", 0x1302, TLS13_ONLY},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, TLS13_ONLY},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, TLS10_TO_12},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, TLS10_TO_12},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, TLS10_TO_12},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, TLS10_TO_12},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, TLS12_ONLY},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, TLS12_ONLY},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, TLS12_ONLY},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, TLS12_ONLY},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, TLS12_ONLY},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, TLS12_ONLY},
  };
}

// The suites it knows but offers only when asked: RC4, triple DES and CBC
// with SHA-256.
std::vector<CipherSuite> insecureSuites() {
  return {
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, TLS10_TO_12},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, TLS10_TO_12},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, TLS12_ONLY},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, TLS10_TO_12},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, TLS10_TO_12},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, TLS10_TO_12},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, TLS12_ONLY},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, TLS12_ONLY},
  };
}

TLSTables buildTLSTables() {
  TLSTables t;
  t.g_aCiphers = secureSuites();
  for (CipherSuite& c : insecureSuites()) t.g_aCiphers.push_back(std::move(c));

  for (const CipherSuite& c : t.g_aCiphers) {
    for (uint16_t v : c.auVersions) {
      if (std::find(t.g_auTLSVersions.begin(), t.g_auTLSVersions.end(), v) == t.g_auTLSVersions.end()) {
        t.g_auTLSVersions.push_back(v);
      }
    }
    t.g_mapCipherNameToID.emplace(c.sName, c.uID);
  }

  t.g_mapTLSVersionIDToName = {
      {SSL30, "SSLv3"}, {TLS10, "TLSv1.0"}, {TLS11, "TLSv1.1"}, {TLS12, "TLSv1.2"}, {TLS13, "TLSv1.3"},
  };

  // Only versions some suite works with can be asked for, so "SSLv3" has a
  // name but cannot be chosen.
  for (uint16_t v : t.g_auTLSVersions) {
    auto it = t.g_mapTLSVersionIDToName.find(v);
    if (it != t.g_mapTLSVersionIDToName.end()) t.g_mapTLSVersionNameToID.emplace(it->second, v);
  }
  return t;
}

}  // namespace

const TLSTables& tlsTables() {
  static const TLSTables s_tables = buildTLSTables();
  return s_tables;
}

}  // namespace corvantasql
