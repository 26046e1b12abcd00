// The process-wide mechanism table and the two OID look-ups over it.
#include "qxgss/qxgssconstants.h"
#include "qxgss/gssp_helpers.h"

MechInfo_t* pMechInfo = nullptr;
int MechCount = 0;
int DefaultMech = -1;
LegalInfo_t LegalInfo{};

namespace {

using gssp_help::emptyOid;

int usableDefault() {
  // Before initialisation DefaultMech is -1 and the table is null; the range and null tests turn
  // that state into -1 instead of a bad access.
  if (DefaultMech < 0 || DefaultMech >= MechCount || !pMechInfo) return -1;
  return pMechInfo[DefaultMech].fUseMech ? DefaultMech : -1;
}

}  // namespace

int qxgss_INT_OidToMechIndex(const qxgss_OID_desc* pOid) {
  if (emptyOid(pOid)) return usableDefault();
  for (int i = 0; pMechInfo && i < MechCount; ++i) {
    if (gssp_oid_equal(&pMechInfo[i].MechOid, pOid)) return pMechInfo[i].fUseMech ? i : -1;
  }
  return -1;
}

int qxgss_INT_OidSetIndexToMechIndex(const qxgss_OID_set_desc* pSet, int position, int fDefaultWhenNull) {
  if (!pSet || pSet->count == 0 || !pSet->elements) return fDefaultWhenNull ? usableDefault() : -1;
  if (position < 0 || static_cast<std::size_t>(position) >= pSet->count) return -1;
  const qxgss_OID_desc& member = pSet->elements[position];
  // An empty member of a non-empty set means the default mechanism whatever fDefaultWhenNull says;
  // that flag governs only a set that is null or empty.
  if (emptyOid(&member)) return usableDefault();
  return qxgss_INT_OidToMechIndex(&member);
}
