// The reply handling that the Start exchange, the procedure pieces and the
// elicited chunks share: a reply too short for its header, the request
// number taken from a header even when its parcels cannot be split, and
// the warnings that mean failure.
#include "corvantasql/request/execute_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantasql/result/rows.h"
#include "platform/format.h"
#include "rows_fixture.h"
#include "value_test_util.h"
#include "wire_bytes.h"

namespace corvantasql {
namespace {

using ::testing::HasSubstr;
using testutil::hexBytes;
using wire_bytes::cat;
using wire_bytes::replyHeader;

class ReplyParcels : public rows_test::RowsFixture {};

TEST_F(ReplyParcels, AReplyTooShortForItsHeaderIsMalformed) {
  uint32_t uRequest = 77;
  plat::Result<responseParcels> r = splitReplyParcels(m_con, plat::Bytes(51, 0), "test", &uRequest);
  EXPECT_EQ(firstLine(r.err), driverMessage("Malformed response: 51 bytes are too short for a message header"));
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(uRequest, 77u);
}

TEST_F(ReplyParcels, TheRequestNumberIsTakenAlsoWhenTheParcelsAreMalformed) {
  const plat::Bytes abEnd = hexBytes("000C 0006 0000");
  uint32_t uRequest = 0;
  plat::Result<responseParcels> r =
      splitReplyParcels(m_con, cat({replyHeader(2, 5, 6, 31, 9), abEnd}), "test", &uRequest);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(uRequest, 9u);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value.cookedFlavor(0), 12u);

  uRequest = 0;
  r = splitReplyParcels(m_con, cat({replyHeader(2, 5, 4, 31, 10), hexBytes("0008 0002")}), "test", &uRequest);
  EXPECT_THAT(firstLine(r.err), HasSubstr("Malformed response"));
  EXPECT_EQ(uRequest, 10u);

  // Without a place for it the number is not wanted.
  r = splitReplyParcels(m_con, cat({replyHeader(2, 5, 6, 31, 11), abEnd}), "test", nullptr);
  EXPECT_FALSE(r.err) << r.err.text();
}

TEST_F(ReplyParcels, OnlyTheWarningsThatMeanFailureAreErrors) {
  for (uint16_t uCode : {5526, 5603, 7980}) {
    m_rows.m_uWarningCode = uCode;
    m_rows.m_sRawWarningMsg = "raw";
    m_rows.m_sWarningMsg = "cooked";
    Error err = warningAsError(m_rows);
    EXPECT_EQ(firstLine(err),
              plat::Sprintf("[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error %v] raw", uCode));
  }
  m_rows.m_uWarningCode = 5527;
  EXPECT_FALSE(warningAsError(m_rows));
  m_rows.m_uWarningCode = 0;
  EXPECT_FALSE(warningAsError(m_rows));
}

}  // namespace
}  // namespace corvantasql
