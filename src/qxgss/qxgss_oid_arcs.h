// The object identifiers the library owns: the two private arcs and every
// OID built from them. The arcs come from the build (CMake cache variables
// QXGSS_OID_ARC_1 and QXGSS_OID_ARC_2); nothing else spells them out, so a
// deployment with arcs of its own changes them in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Every target that sees this header gets the arcs from the security
// library's build settings; a missing one would silently differ.
#if !defined(QXGSS_OID_ARC_1) || !defined(QXGSS_OID_ARC_2)
#error "QXGSS_OID_ARC_1 and QXGSS_OID_ARC_2 come from the build (src/CMakeLists.txt)"
#endif

// Dotted texts of the mechanism OIDs.
#define QXGSS_OID_QX2_TEXT QXGSS_OID_ARC_1 ".1.9"
#define QXGSS_OID_LDAP_TEXT QXGSS_OID_ARC_1 ".20"
#define QXGSS_OID_QXNEGO_TEXT QXGSS_OID_ARC_2 ".3"
#define QXGSS_OID_JWT_TEXT QXGSS_OID_ARC_2 ".4"
#define QXGSS_OID_KRB5_TEXT "1.2.840.113554.1.2.2"

// The mechanism-data name types of logon texts. They are compared only
// inside this process and never travel in a token.
#define QXGSS_OID_NT_MECHDATA_ISO8859_1_TEXT QXGSS_OID_ARC_1 ".30.1"
#define QXGSS_OID_NT_MECHDATA_UTF8_TEXT QXGSS_OID_ARC_1 ".30.2"
#define QXGSS_OID_NT_MECHDATA_UTF16_TEXT QXGSS_OID_ARC_1 ".30.3"
#define QXGSS_OID_NT_MECHDATA_UTF32_TEXT QXGSS_OID_ARC_1 ".30.4"
#define QXGSS_OID_NT_MECHDATA_EBCDIC_TEXT QXGSS_OID_ARC_1 ".30.5"

namespace qxgss_oid {

// DER contents octets of a dotted OID, worked out at compile time so that a
// constant OID needs no start-up code. Ill-formed text fails the build.
struct OidDer {
  std::array<std::uint8_t, 64> ab{};
  std::size_t n = 0;
};

constexpr void putArc(OidDer& d, std::uint64_t v) {
  int nGroups = 1;
  for (std::uint64_t t = v >> 7; t != 0; t >>= 7) ++nGroups;
  for (int i = nGroups - 1; i >= 0; --i) {
    if (d.n >= d.ab.size()) throw "OID too long";
    d.ab[d.n++] = static_cast<std::uint8_t>(((v >> (7 * i)) & 0x7f) | (i ? 0x80 : 0));
  }
}

constexpr OidDer derFromText(const char* psz) {
  OidDer d;
  std::uint64_t arcs[2] = {0, 0};
  int nArcs = 0;
  const char* p = psz;
  while (true) {
    if (*p < '0' || *p > '9') throw "OID arc expected";
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
      if (v > 0xffffffffu) throw "OID arc above 32 bits";
    }
    if (nArcs < 2) {
      arcs[nArcs] = v;
      if (nArcs == 1) {
        if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) throw "OID first arcs out of range";
        putArc(d, arcs[0] * 40 + arcs[1]);
      }
    } else {
      putArc(d, v);
    }
    ++nArcs;
    if (*p == 0) break;
    if (*p != '.') throw "OID text malformed";
    ++p;
  }
  if (nArcs < 2) throw "OID needs two arcs";
  return d;
}

inline constexpr OidDer kQx2 = derFromText(QXGSS_OID_QX2_TEXT);
inline constexpr OidDer kLdap = derFromText(QXGSS_OID_LDAP_TEXT);
inline constexpr OidDer kQxnego = derFromText(QXGSS_OID_QXNEGO_TEXT);
inline constexpr OidDer kJwt = derFromText(QXGSS_OID_JWT_TEXT);
inline constexpr OidDer kKrb5 = derFromText(QXGSS_OID_KRB5_TEXT);

}  // namespace qxgss_oid
