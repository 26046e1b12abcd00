// QOP negotiation parcels. The initiator sends its cipher suites (every
// algorithm and property its algorithm layer supports); the acceptor
// answers with a QOP parcel giving the algorithms of each of the four
// protection levels, chosen from its configured lists and restricted to
// what the initiator supports. Both parcels are DER, every element in the
// PRIVATE class.
#pragma once

#include <cstdint>

#include "algapi/alg_types.h"
#include "qxgss/gsspapi.h"
#include "qxgss/gsspder.h"

struct gssp_cipher_suites_desc {
  std::uint32_t length;
  void* ciphersuites;
};
using gssp_cipher_suites_t = gssp_cipher_suites_desc*;

struct gssp_qop_parcel_desc {
  std::uint32_t length;
  void* qopparcel;
};
using gssp_qop_parcel_t = gssp_qop_parcel_desc*;

// Tags of the parcels' integers, which are also the algorithm layer's
// algorithm and property types.
enum : std::uint32_t {
  GSSP_QOP_TAG_CIPHER = 16,
  GSSP_QOP_TAG_DIGEST = 17,
  GSSP_QOP_TAG_KEYEXCH = 18,
  GSSP_QOP_TAG_MODE = 19,
  GSSP_QOP_TAG_PADDING = 20,
  GSSP_QOP_TAG_KEYSIZE = 21,
  GSSP_QOP_TAG_PKEYSIZE = 22,
};
inline constexpr std::uint32_t GSSP_QOP_NO_PROPERTY = 0xffffffffu;
// The iMechQOP of a level of which the peer supports no entry.
inline constexpr std::uint32_t GSSP_QOP_UNSUPPORTED = 999;

OM_uint32 gssp_get_cipher_suites(OM_uint32* pMinor, gssp_cipher_suites_t pOut);
// The parcel an initiator sends: the local parcel without CCM and GCM96
// unless QXGSS_ALLOW_SHARED_NONCE_MODES allows them (gssp_protect_settings.h).
OM_uint32 gssp_get_offered_cipher_suites(OM_uint32* pMinor, gssp_cipher_suites_t pOut);
OM_uint32 gssp_calculate_qops(OM_uint32* pMinor, const qxgss_OID_desc* pMech, const gssp_cipher_suites_desc* pPeer,
                              gssp_qop_parcel_t pParcel, std::uint32_t* pCount, AlgQOPEx** ppEntries);
OM_uint32 gssp_test_algqop_supported(OM_uint32* pMinor, const AlgQOPEx* pEntry, const gssp_cipher_suites_desc* pSuites,
                                     std::uint32_t* pfSupported);
OM_uint32 gssp_test_qop_property_supported(OM_uint32* pMinor, std::uint32_t algTag, std::uint32_t algValue,
                                           std::uint32_t propTag, std::uint32_t propValue,
                                           const gssp_cipher_suites_desc* pSuites, std::uint32_t* pfSupported);
OM_uint32 gssp_inquire_qops(OM_uint32* pMinor, const gssp_qop_parcel_desc* pParcel, std::uint32_t* pCount,
                            AlgQOPEx** ppEntries);
OM_uint32 gssp_derqop_to_algqopex(OM_uint32* pMinor, gssp_encoding_t pElement, AlgQOPEx* pOut);

// The initiator's check of the acceptor's choice: each level's algorithms
// must be ones its own configuration offers for that level (its default
// list when that level's list is empty), whatever the peer chose.
// GSS_S_BAD_QOP with 0xe10000e1 otherwise.
OM_uint32 gssp_verify_qops_offered(OM_uint32* pMinor, const qxgss_OID_desc* pMech, std::uint32_t count,
                                   const AlgQOPEx* pEntries);

// The whole check of the acceptor's choice on the initiator's side: the
// configuration offers each level (gssp_verify_qops_offered) and the
// cipher suites this side sent (gssp_get_offered_cipher_suites) support
// it. GSS_S_BAD_QOP with 0xe10000e1 otherwise.
OM_uint32 gssp_check_chosen_qops(OM_uint32* pMinor, const qxgss_OID_desc* pMech, std::uint32_t count,
                                 const AlgQOPEx* pEntries);
