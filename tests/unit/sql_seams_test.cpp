// Until the request path is built, the driver answers through the generic
// SQL layer with clear errors, and leaves nothing behind.
#include <gtest/gtest.h>

#include "corvantasql/connection.h"
#include "corvantasql/driver.h"
#include "corvantasql/rows.h"
#include "corvantasql/rows_registry.h"
#include "corvantasql/statement.h"
#include "escape_fixture.h"
#include "platform/sql.h"

using namespace corvantasql;

TEST(SqlSeams, RequestsAreNotBuilt) {
  corvantaConnection con;
  con.m_socket = std::make_unique<escape_test::FakeSocket>("a", "b");
  const size_t nRegistered = registeredRowsCount();
  auto [rows, err] = con.QueryContext(plat::Background(), "{fn corvanta_rows_handle(5)}SELECT 1", {});
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(escape_test::driverMessage(err), "Request execution is not built yet");
  EXPECT_EQ(escape_test::driverMessage(con.Ping(plat::Background())), "Request execution is not built yet");
  EXPECT_EQ(registeredRowsCount(), nRegistered);

  // A session that is not logged on closes its socket and sends nothing.
  EXPECT_TRUE(con.Close().ok());
  EXPECT_EQ(con.m_socket, nullptr);
  EXPECT_TRUE(con.Close().ok());
}

TEST(SqlSeams, RowsWithoutAResponseHaveNoRows) {
  corvantaConnection con;
  auto rows = std::make_shared<CorvantaRows>();
  rows->setStatement(newCorvantaStatement(&con, plat::Background(), "SELECT 1"));
  std::vector<plat::SqlValue> aDest;
  EXPECT_TRUE(rows->Next(aDest).is(plat::ErrEndOfData()));
  EXPECT_TRUE(rows->NextResultSet().is(plat::ErrEndOfData()));
  EXPECT_FALSE(rows->HasNextResultSet());
  EXPECT_TRUE(rows->Columns().empty());
}
