// Byte order of the user-property records that the gateway sends: each
// {16-bit id, 16-bit record length, first 16-bit payload word}, the rest
// of the payload left as it is.
#include "gssp2ldap/ldapv3.h"

#include <cstring>

std::uint16_t ldapv3_INT_htons(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

std::uint32_t ldapv3_INT_htonl(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

namespace {
std::uint16_t load(const unsigned char* p) {
  std::uint16_t v = 0;
  std::memcpy(&v, p, 2);
  return v;
}
void store(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
}  // namespace

bool ldapv3_INT_normalize_props(unsigned char* pRecords, std::size_t length, int direction) {
  if (pRecords == nullptr) return length == 0;
  std::size_t off = 0;
  // Every record, the last one included, holds at least the three words;
  // bytes left over that cannot be a record are an error, not padding.
  while (length - off >= 6) {
    unsigned char* r = pRecords + off;
    std::uint16_t len = load(r + 2);
    if (direction != 1) len = ldapv3_INT_htons(len);
    if (len < 6 || len > length - off) return false;
    for (int w = 0; w < 3; ++w) store(r + 2 * w, ldapv3_INT_htons(load(r + 2 * w)));
    off += len;
  }
  return off == length;
}
