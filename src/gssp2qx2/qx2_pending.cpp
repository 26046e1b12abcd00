// Stand-in for the core's legacy-QOP look-up until the core provides it:
// it answers as the core does for a mechanism without a legacy QOP, which
// is what the compiled-in configuration gives every mechanism. Weak, so
// the core's own definition wins once it is linked.
#include "gssp2qx2/qx2_pending.h"

__attribute__((weak)) OM_uint32 gssp_mechqop_to_algqop(OM_uint32* pMinor, qxgss_OID, qxgss_qop_t, AlgQOP*) {
  if (pMinor != nullptr) *pMinor = QXGSS_MINOR_NO_LEGACY_QOP;
  return GSS_S_FAILURE;
}
