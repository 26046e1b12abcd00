// A test whose mechanism table holds one enabled mechanism, the default;
// the table is emptied again after each test.
#pragma once

#include <gtest/gtest.h>

#include "qxgss/qxgssconstants.h"

class OneMechTest : public ::testing::Test {
 protected:
  void installMech(const qxgss_OID_desc& oid) {
    m_mech.MechOid = oid;
    m_mech.fEnabled = m_mech.fUseMech = 1;
    pMechInfo = &m_mech;
    MechCount = 1;
    DefaultMech = 0;
  }
  void TearDown() override {
    pMechInfo = nullptr;
    MechCount = 0;
    DefaultMech = -1;
  }
  MechInfo_t m_mech{};
};
