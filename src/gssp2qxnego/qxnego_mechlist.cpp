// The ordered candidate list, built once at configuration, and each
// context's copy of it.
#include <cstdlib>
#include <utility>

#include "gssp2qxnego/qxnego_internal.h"
#include "gssp2qxnego/qxnego_log.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgssconstants.h"

namespace {

// The four properties the selection rules read; false when one is absent
// or of another type.
bool readProperties(const qxgss_OID_desc* pOid, NegMechEntry_desc* p) {
  // The values land in locals first, so the entry is written only when all four lookups have
  // succeeded; a failed lookup leaves it as it was.
  OM_uint32 minor = 0;
  std::uint32_t authn = 0, authz = 0, sso = 0;
  std::int32_t rank = 0;
  if (gssp_inquire_one_mech_property_boolean(&minor, pOid, QXGSS_PROP_AUTHENTICATION_SUPPORTED, &authn) !=
          GSS_S_COMPLETE ||
      gssp_inquire_one_mech_property_boolean(&minor, pOid, QXGSS_PROP_AUTHORIZATION_SUPPORTED, &authz) !=
          GSS_S_COMPLETE ||
      gssp_inquire_one_mech_property_int(&minor, pOid, QXGSS_PROP_MECHANISM_RANK, &rank) != GSS_S_COMPLETE ||
      gssp_inquire_one_mech_property_boolean(&minor, pOid, QXGSS_PROP_SINGLE_SIGN_ON_SUPPORTED, &sso) !=
          GSS_S_COMPLETE) {
    return false;
  }
  p->AuthenticationSupported = authn;
  p->AuthorizationSupported = authz;
  p->MechanismRank = rank;
  p->SingleSignOn = static_cast<std::int32_t>(sso);
  return true;
}

}  // namespace

// Works in place and needs the whole array filled. With (authenticating, rank) entries A(1,30),
// B(0,10), C(1,20), D(0,5), the first pass gives A C B D, the second C A B D and the third C A D
// B.
void QXNEGO_INT_SortNegMechs(NegMechEntry_desc* p, std::uint32_t count) {
  if (p == nullptr || count < 2) return;
  // Three passes of one exchange sort: authenticating candidates first,
  // then each group by ascending rank. Equal ranks are never swapped with
  // each other directly, so their final order is what these passes make of
  // it; peers that run the same passes over the same list agree on it.
  const auto pass = [&](auto swapWhen) {
    // The exchange is not stable: for authenticating X(20), Y(20), Z(10) in that order, X changes
    // places with Z and the result is Z Y X, with Y now ahead of X. A standard stable sort would
    // therefore give a different order for equal ranks.
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
      for (std::uint32_t j = i + 1; j < count; ++j) {
        if (swapWhen(p[i], p[j])) std::swap(p[i], p[j]);
      }
    }
  };
  pass([](const NegMechEntry_desc& a, const NegMechEntry_desc& b) {
    return b.AuthenticationSupported > a.AuthenticationSupported;
  });
  pass([](const NegMechEntry_desc& a, const NegMechEntry_desc& b) {
    // Both entries must authenticate, so this pass leaves the boundary drawn by the first one
    // alone; the third pass does the same for the other group.
    return a.AuthenticationSupported != 0 && b.AuthenticationSupported != 0 && b.MechanismRank < a.MechanismRank;
  });
  pass([](const NegMechEntry_desc& a, const NegMechEntry_desc& b) {
    return a.AuthenticationSupported == 0 && b.AuthenticationSupported == 0 && b.MechanismRank < a.MechanismRank;
  });
}

// Builds the list in a separate block and hands it to the caller's list only at the end, so every
// failure after the null check leaves the list empty. Any block the list held before is not
// released here.
OM_uint32 QXNEGO_INT_InitNegMechList(OM_uint32* pMinorStatus, NegMechList_desc* pList) {
  if (pList == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_INIT_LIST);
  }
  pList->Count = 0;
  pList->pNegMech = nullptr;
  if (QxnegoMechIndex < 0 || QxnegoMechIndex >= MechCount || pMechInfo == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  }
  const MechInfo_t& self = pMechInfo[QxnegoMechIndex];
  std::uint32_t enabled = 0;
  for (unsigned i = 0; self.pNegMechInfo != nullptr && i < self.NegotiatedMechCount; ++i) {
    if (self.pNegMechInfo[i].fEnabled) ++enabled;
  }
  // This return also covers a null pNegMechInfo, which the counting loop treats as no entries; the
  // second loop can then index it without a check of its own.
  if (enabled == 0) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  // The enabled count is only an upper bound, since the filters below may drop entries; the unused
  // tail of the block stays zeroed.
  auto* pEntries = static_cast<NegMechEntry_desc*>(std::calloc(enabled, sizeof(NegMechEntry_desc)));
  if (pEntries == nullptr) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_CALLOC);

  OM_uint32 minor = 0;
  qxgss_OID pProxyOid = nullptr;
  // When the lookup fails, the pointer is null and the PROXY comparison below is skipped for every
  // candidate.
  if (gssp_mechstr_to_oid(&minor, "PROXY", &pProxyOid) != GSS_S_COMPLETE) pProxyOid = nullptr;

  std::uint32_t filled = 0;
  for (unsigned i = 0; i < self.NegotiatedMechCount && filled < enabled; ++i) {
    const NegMechInfo_t& info = self.pNegMechInfo[i];
    if (!info.fEnabled || info.pNegotiatedMech == nullptr) continue;
    qxgss_OID pOid = nullptr;
    int index = -1;
    if (gssp_mechoidstr_to_oid(&minor, info.pNegotiatedMech, &pOid) != GSS_S_COMPLETE || pOid == nullptr) continue;
    if (gssp_oid_to_mechindex(&minor, pOid, &index) != GSS_S_COMPLETE || index < 0 || index >= MechCount) continue;
    if (pProxyOid != nullptr) {
      int cmp = 1;
      if (gssp_compare_oids(&minor, pOid, pProxyOid, &cmp) == GSS_S_COMPLETE && cmp == 0) continue;
    }
    // QXNEGO must not offer itself as a candidate, and a mechanism switched off in the table is
    // left out too.
    if (!pMechInfo[index].fUseMech || index == QxnegoMechIndex) continue;
    NegMechEntry_desc entry{};
    if (!readProperties(pOid, &entry)) continue;
    // Marked as changed, so that the first token built from a context's copy carries this entry
    // together with its reason.
    entry.IsMechStateChanged = 1;
    entry.pMechOid = pOid;
    entry.MechState = NEG_MECH_STATE_AVAILABLE;
    entry.MechReason = NEG_MECH_REASON_AVAILABLE;
    entry.IsMechLocal = 1;
    entry.MechIndex = index;
    pEntries[filled++] = entry;
  }
  if (filled == 0) {
    std::free(pEntries);
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  }
  QXNEGO_INT_SortNegMechs(pEntries, filled);
  pList->Count = filled;
  pList->pNegMech = pEntries;
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}

// Frees the entry array alone; the OIDs that pMechOid points to are not touched. The reset makes a
// second call harmless.
void QXNEGO_INT_FreeConfiguredList(NegMechList_desc* pList) {
  if (pList == nullptr) return;
  std::free(pList->pNegMech);
  pList->pNegMech = nullptr;
  pList->Count = 0;
}

// Copies entries member by member, so a copy shares its pMechOid target with the configured list.
// The block must come from the malloc family, because growMechList later reallocates it.
OM_uint32 QXNEGO_INT_GetNegMechList(OM_uint32* pMinorStatus, const NegMechList_desc* pIn, NegMechList_desc* pOut,
                                    NegContext_desc* pNegContext) {
  if (pOut == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE, QXNEGO_E_COPY_LIST);
  }
  if (pIn == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE, QXNEGO_E_COPY_LIST);
  }
  if (pIn->Count == 0 || pIn->pNegMech == nullptr) {
    return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  }
  auto* pEntries = static_cast<NegMechEntry_desc*>(std::calloc(pIn->Count, sizeof(NegMechEntry_desc)));
  if (pEntries == nullptr) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_CALLOC);
  pOut->pNegMech = pEntries;
  pOut->Count = 0;
  for (std::uint32_t i = 0; i < pIn->Count; ++i) {
    const NegMechEntry_desc& e = pIn->pNegMech[i];
    // A mechanism the library has disabled since configuration is left out.
    if (e.MechIndex < 0 || e.MechIndex >= MechCount || !pMechInfo[e.MechIndex].fUseMech) continue;
    // Survivors are packed without gaps: if the second of three is disabled, the third lands at
    // index 1 and Count ends as 2.
    pEntries[pOut->Count] = e;
    QXNEGO_INT_NegLogEntry(nullptr, "QXNEGO_INT_GetNegMechList: Mechanism is available for negotiation",
                           &pEntries[pOut->Count], pNegContext);
    // Count goes up only after the entry is in place, so it never covers an unfilled slot.
    ++pOut->Count;
  }
  if (pOut->Count == 0) return qxnego_result(pMinorStatus, GSS_S_FAILURE, QXNEGO_E_NO_MECHS);
  return qxnego_result(pMinorStatus, GSS_S_COMPLETE, QXNEGO_S_SUCCESS);
}
