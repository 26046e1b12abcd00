// Until the request path and the session opening are built, the driver
// answers through the generic SQL layer with clear errors, and leaves
// nothing behind.
#include <gtest/gtest.h>

#include "corvantasql/connection.h"
#include "corvantasql/driver.h"
#include "corvantasql/rows.h"
#include "corvantasql/rows_registry.h"
#include "corvantasql/statement.h"
#include "escape_fixture.h"
#include "platform/sql.h"

using namespace corvantasql;

TEST(SqlSeams, OpeningASessionIsNotBuilt) {
  registerCorvantaDriver();
  auto [db, err] = plat::SqlOpen("corvanta", R"({"host":"gw.example"})");
  ASSERT_TRUE(err.ok());
  auto [conn, errLease] = db->Conn(plat::Background());
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(errLease.text().substr(0, errLease.text().find('\n')), "Opening a session is not built yet");
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(SqlSeams, RequestsAreNotBuilt) {
  corvantaConnection con;
  con.m_socket = std::make_unique<escape_test::FakeSocket>("a", "b");
  const size_t nRegistered = registeredRowsCount();
  auto [rows, err] = con.QueryContext(plat::Background(), "{fn corvanta_rows_handle(5)}SELECT 1", {});
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(escape_test::driverMessage(err), "Request execution is not built yet");
  EXPECT_EQ(escape_test::driverMessage(con.Ping(plat::Background())), "Request execution is not built yet");
  EXPECT_EQ(registeredRowsCount(), nRegistered);

  // Closing a live session is not built either, and leaves it as it is.
  EXPECT_EQ(escape_test::driverMessage(con.Close()), "Closing a session is not built yet");
  EXPECT_NE(con.m_socket, nullptr);
  con.m_socket.reset();
  EXPECT_TRUE(con.Close().ok());
}

TEST(SqlSeams, ReadingRowsIsNotBuilt) {
  corvantaConnection con;
  auto rows = std::make_shared<CorvantaRows>();
  rows->setStatement(newCorvantaStatement(&con, plat::Background(), "SELECT 1"));
  std::vector<plat::SqlValue> aDest;
  EXPECT_EQ(escape_test::driverMessage(rows->Next(aDest)), "Reading rows is not available");
  EXPECT_FALSE(rows->HasNextResultSet());
  EXPECT_TRUE(rows->Columns().empty());
}
