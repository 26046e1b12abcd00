// A connection, a statement and a rows object for tests of the response
// processing, with a fixed version text and session number so that error
// texts can be compared whole.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvantasql/session/connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/session/version.h"
#include "value_test_util.h"

namespace rows_test {

class RowsFixture : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = corvantasql::G_sVersionNumber.get();
    corvantasql::G_sVersionNumber.set("9.9.9-test");
    m_con.m_uSessionNumber = 31;
    // The rows of an empty statement on the session, as a request makes them.
    corvantasql::setRowsStatement(m_rows, corvantasql::newCorvantaStatement(m_pCon, plat::Background(), ""));
  }
  void TearDown() override { corvantasql::G_sVersionNumber.set(m_sSavedVersion); }

  // The message of a driver error without code, as the session writes it.
  static std::string driverMessage(std::string_view sMessage) {
    return "[Version 9.9.9-test] [Session 31] [Corvanta SQL Driver] " + std::string(sMessage);
  }
  // The first line of an error text (the message before its stack).
  static std::string firstLine(const plat::Error& err) { return testutil::firstLine(err); }

  // Counted, as every session that rows hold is.
  std::shared_ptr<corvantasql::corvantaConnection> m_pCon = std::make_shared<corvantasql::corvantaConnection>();
  corvantasql::corvantaConnection& m_con = *m_pCon;
  corvantasql::CorvantaRows m_rows;
  std::string m_sSavedVersion;
};

}  // namespace rows_test
