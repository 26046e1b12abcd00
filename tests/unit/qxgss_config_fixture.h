// A mechanism table filled from the compiled-in configuration by the test
// itself: each mechanism's element, OID and property buffer, the property
// vocabulary, and the library's configuration handle. Restores the empty
// table when it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxgss/configapi.h"
#include "qxgss/gsspprops.h"
#include "qxgss/qxgss_builtin_config.h"
#include "qxgss/qxgss_oid_arcs.h"
#include "qxgss/qxgssconstants.h"

namespace qxgss_test {

// The descriptor borrows the bytes of d and does not copy them, so d has to outlive it. The
// constants used below do. The cast is there because the descriptor's pointer is not const.
inline qxgss_OID_desc oidOf(const qxgss_oid::OidDer& d) {
  return qxgss_OID_desc{d.n, const_cast<std::uint8_t*>(d.ab.data())};
}

// The five mechanisms in configuration order.
inline const qxgss_oid::OidDer* const kMechDer[] = {&qxgss_oid::kQx2, &qxgss_oid::kLdap, &qxgss_oid::kKrb5,
                                                    &qxgss_oid::kQxnego, &qxgss_oid::kJwt};
// Parallel to kMechDer: one index selects the same mechanism in both arrays and in the
// configuration's element list.
inline const char* const kMechOidText[] = {QXGSS_OID_QX2_TEXT, QXGSS_OID_LDAP_TEXT, QXGSS_OID_KRB5_TEXT,
                                           QXGSS_OID_QXNEGO_TEXT, QXGSS_OID_JWT_TEXT};

// Works on process-wide globals, so two of these must not be alive together: the destructor sets
// the globals to empty, not to what they held before.
class BuiltinMechTable {
 public:
  BuiltinMechTable() {
    m_h = QcfgOpenMappedImage(qxgssConfigData, qxgssConfigDataSize);
    EXPECT_NE(m_h, nullptr);
    pQcfgHandle = m_h;
    int iLegal = -1, iProps = -1, iMechs = -1;
    QcfgGetChildElement_r(m_h, 0, "LegalValues", &iLegal);
    QcfgGetChildElement_r(m_h, iLegal, "MechanismProperties", &iProps);
    LegalInfo.MechPropTypeNVL.ElementId = iProps;
    QcfgEnumAttributes_r(m_h, iProps, &LegalInfo.MechPropTypeNVL.Count, &LegalInfo.MechPropTypeNVL.pPtr);
    QcfgGetChildElement_r(m_h, 0, "Mechanisms", &iMechs);
    int* pIds = nullptr;
    int n = 0;
    QcfgGetChildElements_r(m_h, iMechs, "Mechanism", &pIds, &n);
    EXPECT_EQ(n, 5);
    // Sized once and not grown afterwards, which keeps the pointer stored in pMechInfo valid.
    m_aMechs.assign(5, MechInfo_t{});
    // The test on n keeps the loop inside pIds when fewer elements are found, since a failed
    // EXPECT does not stop the constructor.
    for (int i = 0; i < 5 && i < n; ++i) {
      MechInfo_t& m = m_aMechs[i];
      m.MechElementId = pIds[i];
      m.MechOid = oidOf(*kMechDer[i]);
      m.fEnabled = m.fUseMech = 1;
      OM_uint32 minor = 0;
      EXPECT_EQ(gssp_get_properties_for_mech(&minor, m_h, kMechOidText[i], &m.MechPropBuffer), GSS_S_COMPLETE);
    }
    std::free(pIds);
    pMechInfo = m_aMechs.data();
    MechCount = 5;
    DefaultMech = 0;
  }
  // A copy would free the same property buffers and close the same handle a second time.
  BuiltinMechTable(const BuiltinMechTable&) = delete;
  BuiltinMechTable& operator=(const BuiltinMechTable&) = delete;
  ~BuiltinMechTable() {
    // An entry the loop did not reach still holds a null value, which free ignores.
    for (MechInfo_t& m : m_aMechs) std::free(m.MechPropBuffer.value);
    pMechInfo = nullptr;
    MechCount = 0;
    DefaultMech = -1;
    std::free(LegalInfo.MechPropTypeNVL.pPtr);
    LegalInfo.MechPropTypeNVL = NameValueData_t{};
    pQcfgHandle = nullptr;
    QcfgCloseFile(m_h);
  }
  MechInfo_t& mech(int i) { return m_aMechs[i]; }
  qcfg_handle_t handle() const { return m_h; }

 private:
  qcfg_handle_t m_h = nullptr;
  std::vector<MechInfo_t> m_aMechs;
};

}  // namespace qxgss_test
