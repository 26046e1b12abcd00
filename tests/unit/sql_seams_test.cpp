// The generic SQL layer's seams of the driver: a request that cannot be
// sent, and rows that hold no response, answer with clear results.
#include <gtest/gtest.h>

#include "corvantasql/session/connection.h"
#include "corvantasql/driver/driver.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/session/sql_operations.h"
#include "escape_fixture.h"
#include "platform/sql.h"

using namespace corvantasql;

// A request whose Start message cannot be sent fails with the transport's
// error, and its rows leave the registry again.
TEST(SqlSeams, ARequestThatCannotBeSentLeavesNoEntry) {
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as every session that rows hold is
  corvantaConnection& con = *pCon;
  con.m_socket = std::make_unique<escape_test::FakeSocket>("a", "b");
  const size_t nRegistered = registeredRowsCount();
  auto [rows, err] = con.QueryContext(plat::Background(), "{fn corvanta_rows_handle(5)}SELECT 1", {});
  EXPECT_EQ(escape_test::driverMessage(err), "Failure sending Start Request message");
  EXPECT_EQ(CorvantaRowsFromHandle(0, 5), nullptr);
  EXPECT_EQ(escape_test::driverMessage(con.Ping(plat::Background())), "Failure sending Start Request message");
  EXPECT_EQ(registeredRowsCount(), nRegistered);

  // A session that is not logged on closes its socket and sends nothing.
  EXPECT_TRUE(con.Close().ok());
  EXPECT_EQ(con.m_socket, nullptr);
  EXPECT_TRUE(con.Close().ok());
}

// A connection whose SQL operations are not installed (the driver's
// start-up installs them) refuses each with a driver error, sends nothing
// and registers no rows.
TEST(SqlSeams, WithoutTheSqlOperationsEveryOperationSaysSo) {
  connectionSqlOperations* pInstalled = setConnectionSqlOperations(nullptr);
  corvantaConnection con;
  con.m_socket = std::make_unique<escape_test::FakeSocket>("a", "b");
  const size_t nRegistered = registeredRowsCount();
  plat::NamedValue nv{"", 1, plat::SqlValue()};
  const std::vector<Error> aErrs = {
      con.Prepare("SELECT 1").err,
      con.PrepareContext(plat::Background(), "SELECT 1").err,
      con.QueryContext(plat::Background(), "{fn corvanta_rows_handle(6)}SELECT 1", {}).err,
      con.ExecContext(plat::Background(), "SELECT 1", {}).err,
      con.CheckNamedValue(nv),
      con.Ping(plat::Background()),
      con.Query("SELECT 1", {}),
      con.executeSessionCommand(plat::Background(), "BT"),
  };
  setConnectionSqlOperations(pInstalled);
  for (const Error& err : aErrs) {
    EXPECT_EQ(escape_test::driverMessage(err), "The SQL operations of the connection are not installed");
  }
  EXPECT_EQ(CorvantaRowsFromHandle(0, 6), nullptr);
  EXPECT_EQ(registeredRowsCount(), nRegistered);
  EXPECT_TRUE(con.Close().ok());
}

TEST(SqlSeams, RowsWithoutAResponseHaveNoRows) {
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as every session that rows hold is
  corvantaConnection& con = *pCon;
  auto rows = std::make_shared<CorvantaRows>();
  setRowsStatement(*rows, newCorvantaStatement(&con, plat::Background(), "SELECT 1"));
  std::vector<plat::SqlValue> aDest;
  EXPECT_TRUE(rows->Next(aDest).is(plat::ErrEndOfData()));
  EXPECT_TRUE(rows->NextResultSet().is(plat::ErrEndOfData()));
  EXPECT_FALSE(rows->HasNextResultSet());
  EXPECT_TRUE(rows->Columns().empty());
}
