// The generic SQL layer's seams of the driver: a request that cannot be
// sent, and rows that hold no response, answer with clear results.
#include <gtest/gtest.h>

#include "corvantasql/session/connection.h"
#include "corvantasql/driver/driver_connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_registry.h"
#include "corvantasql/request/statement.h"
#include "escape_fixture.h"
#include "platform/close_deadline.h"
#include "platform/sql.h"

// The closes these tests make themselves: no host call causes them.
const plat::CloseDeadline kOwnClose = plat::CloseDeadline::ofItsOwn();

using namespace corvantasql;

// A request whose Start message cannot be sent fails with the transport's
// error as the cause of an unknown outcome, and its rows leave the
// registry again. What went out of it is
// unknown, so the session is closed: the next request on it says so.
TEST(SqlSeams, ARequestThatCannotBeSentLeavesNoEntry) {
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as every session that rows hold is
  corvantaConnection& con = *pCon;
  con.m_socket = std::make_unique<escape_test::FakeSocket>("a", "b");
  const size_t nRegistered = registeredRowsCount();
  corvantaDriverConnection driverConn(pCon);
  auto [rows, err] = driverConn.QueryContext(plat::Background(), "{fn corvanta_rows_handle(5)}SELECT 1", {});
  // The Start message may have gone out in part or whole before the send
  // failed: the request's outcome is unknown, and the send's failure is
  // its cause.
  EXPECT_EQ(escape_test::driverMessage(err),
            "The request went out and its reply was lost: the database may have carried it out or not");
  EXPECT_NE(err.text().find("Failure sending Start Request message"), std::string::npos) << err.text();
  EXPECT_EQ(CorvantaRowsFromHandle(0, 5), nullptr);
  EXPECT_EQ(escape_test::driverMessage(driverConn.Ping(plat::Background())),
            "Connection is closed: an earlier request's reply was not read in full, so the session was closed rather "
            "than left out of step");
  EXPECT_EQ(registeredRowsCount(), nRegistered);

  // A session that is not logged on closes its socket and sends nothing.
  EXPECT_TRUE(driverConn.Close(kOwnClose).ok());
  EXPECT_EQ(con.m_socket, nullptr);
  EXPECT_TRUE(driverConn.Close(kOwnClose).ok());
}

TEST(SqlSeams, RowsWithoutAResponseHaveNoRows) {
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as every session that rows hold is
  auto rows = std::make_shared<CorvantaRows>();
  setRowsStatement(*rows, newCorvantaStatement(pCon, plat::Background(), "SELECT 1"));
  std::vector<plat::SqlValue> aDest;
  EXPECT_TRUE(rows->Next(aDest).is(plat::ErrEndOfData()));
  EXPECT_TRUE(rows->NextResultSet().is(plat::ErrEndOfData()));
  EXPECT_FALSE(rows->HasNextResultSet());
  EXPECT_TRUE(rows->Columns().empty());
}
