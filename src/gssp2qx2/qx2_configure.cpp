// QX2's process-wide settings: its OID and the three configured flags.
#include "gssp2qx2/qx2_context.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/gsspprops.h"

qxgss_OID pQX2Oid = nullptr;
std::uint32_t QX2_fMechanismIgnoresQop = 0;
std::uint32_t QX2_fReplayDetection = 0;
std::uint32_t QX2_fOutOfSequenceDetection = 0;

OM_uint32 QX2_INT_GetOid(OM_uint32* pMinor, qxgss_OID* ppOid) {
  // Looked up in the table each time: a table rebuilt by a later
  // configuration moves the OID.
  return gssp_mechstr_to_oid(pMinor, "QX2", ppOid);
}

OM_uint32 QX2_configure(OM_uint32* pMinorStatus, OM_uint32 /*ClientServer*/, qxgss_buffer_t /*pLibPathBuf*/,
                        qxgss_buffer_t /*pConfigInfoBuf*/) {
  qxgss_OID pOid = nullptr;
  OM_uint32 major = QX2_INT_GetOid(pMinorStatus, &pOid);
  if (major != GSS_S_COMPLETE) return major;
  pQX2Oid = pOid;
  struct Flag {
    int id;
    std::uint32_t* pValue;
  };
  const Flag flags[] = {{QXGSS_PROP_MECHANISM_IGNORES_QOP, &QX2_fMechanismIgnoresQop},
                        {QXGSS_PROP_REPLAY_DETECTION, &QX2_fReplayDetection},
                        {QXGSS_PROP_OUT_OF_SEQUENCE_DETECTION, &QX2_fOutOfSequenceDetection}};
  for (const Flag& f : flags) {
    std::uint32_t value = 0;
    major = gssp_inquire_one_mech_property_boolean(pMinorStatus, pOid, f.id, &value);
    if (major != GSS_S_COMPLETE) return major;
    *f.pValue = value;
  }
  return qx2_result(pMinorStatus, GSS_S_COMPLETE, QX2_S_SUCCESS);
}
