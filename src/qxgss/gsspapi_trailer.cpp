// The first-token trailer. The initiator appends it to its first token; the
// acceptor checks it, learns the mechanism (and the protection-level OID)
// from it and takes it off again. Every read is checked against the token's
// length, whatever the trailer's own fields claim.
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gssp_helpers.h"

namespace {

constexpr std::uint8_t kMechOidByte = 0x06;
constexpr std::uint8_t kQopOidByte = 0x46;
constexpr std::uint8_t kTrailerVersion = 0x01;
constexpr std::size_t kFixedTail = 6;  // k, two zero octets, T, version
constexpr std::size_t kMinTrailer = 8;

using gssp_help::result;
OM_uint32 defective(OM_uint32* pMinor) {
  return result(pMinor, GSS_S_DEFECTIVE_TOKEN, QXGSS_MINOR_TRAILER_DEFECTIVE);
}

// A trailer read from the tail of a token, every field inside it.
struct Trailer {
  std::size_t nTotal;  // T
  std::uint8_t k;
  qxgss_OID_desc mechOid;
  const std::uint8_t* pQop;  // the first protection-level entry (0x46 m OID), when k is 1
};

// Finds the trailer at the end of the token. With fStrict every rule of
// validation applies; without it only what keeps the reads inside the
// token (a removal after validation needs no more).
bool readTrailer(const qxgss_buffer_desc& token, bool fStrict, Trailer& t) {
  const auto* p = static_cast<const std::uint8_t*>(token.value);
  std::size_t nLen = token.length;
  if (!p || nLen < kMinTrailer || p[nLen - 1] != kTrailerVersion) return false;
  t.k = p[nLen - 6];
  t.nTotal = plat::getU16(p + nLen - 3);
  if (t.nTotal < kMinTrailer || t.nTotal > nLen) return false;
  const std::uint8_t* pStart = p + nLen - t.nTotal;
  std::size_t n = pStart[1];
  if (n + kMinTrailer > t.nTotal) return false;
  t.mechOid = {n, const_cast<std::uint8_t*>(pStart + 2)};
  t.pQop = nullptr;
  if (t.k == 1) {
    // 0x46, m, then m octets, all before the fixed tail.
    if (n + 2 + 2 > t.nTotal - kFixedTail) {
      if (fStrict) return false;
    } else {
      const std::uint8_t* pQop = pStart + 2 + n;
      std::size_t m = pQop[1];
      if (n + m + 10 != t.nTotal) {
        if (fStrict) return false;
      } else if (pQop[0] == kQopOidByte || !fStrict) {
        t.pQop = pQop;
      } else {
        return false;
      }
    }
  }
  if (fStrict) {
    if (t.k > 1 || p[nLen - 5] != 0 || p[nLen - 4] != 0) return false;
    if (pStart[0] != kMechOidByte) return false;
    if (t.nTotal < n + 3u * t.k + kMinTrailer) return false;
  }
  return true;
}

}  // namespace

OM_uint32 gssp_add_trailer(OM_uint32* pMinor, qxgss_buffer_t pToken, int mechIndex) {
  if (!pToken || (pToken->length && !pToken->value))
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_TRAILER_BUFFER);
  if (mechIndex < 0 || mechIndex >= MechCount || !pMechInfo)
    return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_TRAILER_INDEX);
  const MechInfo_t& m = pMechInfo[mechIndex];
  const qxgss_OID_set_desc* pSet = m.pQopOidSet;
  std::size_t k = (pSet && pSet->elements) ? pSet->count : 0;
  // Every length must fit its octet, and T its two octets.
  if (m.MechOid.length > 0xff || (m.MechOid.length && !m.MechOid.elements))
    return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_TRAILER_INDEX);
  std::size_t nTotal = m.MechOid.length + 2 + kFixedTail;
  for (std::size_t i = 0; i < k; ++i) {
    if (pSet->elements[i].length > 0xff) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_TRAILER_INDEX);
    nTotal += pSet->elements[i].length + 2;
  }
  if (nTotal > 0xffff) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_TRAILER_INDEX);

  void* pGrown = std::realloc(pToken->value, pToken->length + nTotal);
  if (!pGrown) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  pToken->value = pGrown;
  std::uint8_t* p = static_cast<std::uint8_t*>(pGrown) + pToken->length;
  *p++ = kMechOidByte;
  *p++ = static_cast<std::uint8_t>(m.MechOid.length);
  if (m.MechOid.length) std::memcpy(p, m.MechOid.elements, m.MechOid.length);
  p += m.MechOid.length;
  for (std::size_t i = 0; i < k; ++i) {
    const qxgss_OID_desc& q = pSet->elements[i];
    *p++ = kQopOidByte;
    *p++ = static_cast<std::uint8_t>(q.length);
    if (q.length) std::memcpy(p, q.elements, q.length);
    p += q.length;
  }
  *p++ = static_cast<std::uint8_t>(k);
  *p++ = 0;
  *p++ = 0;
  plat::putU16(p, static_cast<std::uint16_t>(nTotal));
  p += 2;
  *p = kTrailerVersion;
  pToken->length += nTotal;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 gssp_validate_trailer(OM_uint32* pMinor, const qxgss_buffer_desc* pToken) {
  if (!pToken) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_TRAILER_BUFFER);
  Trailer t;
  if (!readTrailer(*pToken, true, t)) return defective(pMinor);
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 gssp_remove_trailer(OM_uint32* pMinor, qxgss_buffer_t pToken, int* pnIndex, qxgss_OID_set* ppQopSet,
                              int* pnVersion) {
  if (!pToken) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_TRAILER_BUFFER);
  if (ppQopSet) *ppQopSet = nullptr;
  Trailer t;
  if (!readTrailer(*pToken, false, t)) return defective(pMinor);
  if (pnVersion) *pnVersion = kTrailerVersion;
  int index = qxgss_INT_OidToMechIndex(&t.mechOid);
  if (index < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_TRAILER_MECH);
  if (pnIndex) *pnIndex = index;
  if (t.k >= 2) return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_TRAILER_QOP);

  const qxgss_OID_set_desc* pConfigured = pMechInfo[index].pQopOidSet;
  if (t.k == 1 && pConfigured && pConfigured->count == 1) {
    if (!t.pQop) return defective(pMinor);
    qxgss_OID_desc received{t.pQop[1], const_cast<std::uint8_t*>(t.pQop + 2)};
    qxgss_OID_set pReceived = nullptr;
    OM_uint32 minor = 0;
    if (gssp_create_empty_oid_set(&minor, &pReceived) != GSS_S_COMPLETE ||
        gssp_add_oid_set_member(&minor, &received, &pReceived) != GSS_S_COMPLETE) {
      gssp_release_oid_set(nullptr, &pReceived);
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
    }
    int fEqual = 0;
    gssp_compare_oid_set(nullptr, pReceived, pConfigured, &fEqual);
    if (!fEqual) {
      gssp_release_oid_set(nullptr, &pReceived);
      return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_TRAILER_QOP);
    }
    if (ppQopSet) *ppQopSet = pReceived;
    else gssp_release_oid_set(nullptr, &pReceived);
  }
  // The trailer's octets stay in memory behind the shortened token.
  pToken->length -= t.nTotal;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}

OM_uint32 gssp_initmsg_to_oid(OM_uint32* pMinor, const qxgss_buffer_desc* pToken, qxgss_OID* ppOid) {
  if (!pToken) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_TRAILER_BUFFER);
  if (!ppOid) return result(pMinor, GSS_S_CALL_INACCESSIBLE_WRITE, QXGSS_MINOR_INITMSG_MECH);
  Trailer t;
  if (!readTrailer(*pToken, false, t)) return defective(pMinor);
  int index = qxgss_INT_OidToMechIndex(&t.mechOid);
  if (index < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_INITMSG_MECH);
  *ppOid = &pMechInfo[index].MechOid;
  return result(pMinor, GSS_S_COMPLETE, QXGSS_MINOR_SUCCESS);
}
