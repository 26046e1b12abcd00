// Response bundles from canned parcel sequences written out by hand: the
// statement outcome, the metadata and where the parcel cursor stands
// afterwards, batch statement errors, messages result sets folded into the
// warning text, and the refusals of unexpected or malformed parcels.
#include "corvantasql/result/response_bundle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvantasql/wire/framing.h"
#include "corvantasql/result/rows.h"
#include "rows_fixture.h"
#include "wire_bytes.h"

using namespace corvantasql;
using plat::Bytes;
using plat::ByteView;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using wire_bytes::cat;

namespace {

// Statement 1 of an Update: activity count 5, no warning.
const Bytes kSuccessUpdate = {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00,
                              0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
// Statement 1 of a Select: activity count 2, one field.
const Bytes kSuccessSelect = {0x00, 0x08, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00,
                              0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
// Statement 3 of a Select, in the long header form.
const Bytes kSuccessLong = {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x03, 0x00,
                            0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
// The length field counts the 4 header bytes, so a parcel without a body says 4. A smaller length
// is refused when the response is split, as SplittingAMalformedResponse shows.
const Bytes kEndStatement = {0x00, 0x0B, 0x00, 0x04};
const Bytes kEndRequest = {0x00, 0x0C, 0x00, 0x04};
const Bytes kResultSet = {0x00, 0xAC, 0x00, 0x04};
// One body byte stands in for row data. Tests using this record check where the cursor lands and
// don't decode a row; those that fetch rows build them with varcharRecord.
const Bytes kRecord = {0x00, 0x0A, 0x00, 0x05, 0x00};
// One VARCHAR(32) column.
const Bytes kDataInfo = {0x00, 0x47, 0x00, 0x0A, 0x00, 0x01, 0x01, 0xC1, 0x00, 0x20};
// One INTEGER column named n.
const Bytes kPrepInfo = {0x00, 0x56, 0x00, 0x1B, 0,    0,    0,    0,    0,   0,    0,    0,    0x00, 0x00,
                         0x00, 0x01, 0x01, 0xF1, 0x00, 0x04, 0x00, 0x01, 'n', 0x00, 0x00, 0x00, 0x00};
// One LimitedContent VARCHAR(64) result column.
const Bytes kStatementInfo = {0x00, 0xA9, 0x00, 0x1A, 0x00, 0x02, 0x00, 0x02, 0x00, 0x10, 0x01, 0xC1, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kStatementInfoEnd = {0x00, 0xAA, 0x00, 0x04};
// Failure of statement 3: error 3807 "oops!".
const Bytes kFailure = {0x00, 0x09, 0x00, 0x11, 0x00, 0x03, 0x00, 0x00, 0x0E,
                        0xDF, 0x00, 0x05, 'o',  'o',  'p',  's',  '!'};
// Error 3514 "abc": a warning that no data follows.
const Bytes kError3514 = {0x00, 0x31, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x0D, 0xBA, 0x00, 0x03, 'a', 'b', 'c'};
// Statement error of statement 2: error 2801 "dup".
const Bytes kStmtError2 = {0x00, 0xC0, 0x00, 0x0F, 0x00, 0x02, 0x00, 0x00, 0x0A, 0xF1, 0x00, 0x03, 'd', 'u', 'p'};
// Statement error of statement 4: error 2802 "bad".
const Bytes kStmtError4 = {0x00, 0xC0, 0x00, 0x0F, 0x00, 0x04, 0x00, 0x00, 0x0A, 0xF2, 0x00, 0x03, 'b', 'a', 'd'};

// A statement status of statement 4 of an Insert with activity count 7.
Bytes stmtStatus(uint8_t uStatus) {
  // The status is the first body byte, right after the 4-byte header. The length 0x20 is 32, the
  // full count of bytes here, so adding or dropping a byte means changing it too.
  return {0x00, 0xCD, 0x00, 0x20, uStatus, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02,
          0x00, 0x00, 0x00,    0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
}

// A VARCHAR record of one column: no NULL bit, the 2-byte length, the text.
Bytes varcharRecord(std::string_view sText) {
  // The 7 is 4 header bytes, 1 indicator byte and the 2-byte text length: "one" gives a parcel
  // length of 10 and a text length of 3. Both lengths are written into a single low byte, so the
  // text must not exceed 248 bytes.
  Bytes ab = {0x00, 0x0A, 0x00, uint8_t(7 + sText.size()), 0x00, 0x00, uint8_t(sText.size())};
  ab.insert(ab.end(), sText.begin(), sText.end());
  return ab;
}

// GoogleTest builds a new fixture for every test, so m_con and m_rows start fresh each time.
// Within one test they carry state from bundle to bundle, which several tests rely on and which
// loops over cases have to reset.
class ResponseBundle : public rows_test::RowsFixture {
 protected:
  // The parcels of a response body made of the given parcels.
  responseParcels response(std::initializer_list<Bytes> aParcels) {
    // The split works on views of the body rather than on copies, so the body goes in under shared
    // ownership along with the view: this local pointer is gone by the time a test reads the
    // parcels.
    auto pBody = std::make_shared<const Bytes>(cat(aParcels));
    plat::Result<responseParcels> split = splitResponseParcels(m_con, pBody, *pBody);
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value and
    // can't be used in a function that returns one.
    EXPECT_FALSE(split.err) << split.err.text();
    return split.value;
  }

  // The cooked flavor the cursor stands on (0 when it is empty) and the
  // number of bytes from there to the end of the message.
  uint16_t cursorFlavor() const { return m_rows.m_abyCurrentParcelHeader.cookedFlavor(); }
  // Counts the header of the current parcel too: on a 5-byte record followed by a 4-byte end
  // statement this is 9. Checked together with the flavor, it tells which of several equal parcels
  // the cursor is on.
  size_t cursorBytesLeft() const { return m_rows.m_abyCurrentParcelHeader.bytes().size(); }

  // A messages result set of one VARCHAR column whose records the cursor
  // stands on.
  void messagesResultSet(std::string sColumnName, std::initializer_list<Bytes> aParcels) {
    // Sets by hand what a status and a metadata parcel would have stored, so the parcels passed in
    // start directly with the records. A test that needs another activity type must set it after
    // this call, or it is overwritten here.
    m_rows.m_uActivityType = 6;  // Create Table
    columnMetadata col;
    col.M_uCookedDataType = TYPE_VARCHAR;
    col.M_sTypeName = "VARCHAR";
    m_rows.m_aColumnMetadata = {col};
    m_rows.m_asColumnNames = {std::move(sColumnName)};
    m_response = response(aParcels);
    m_rows.m_abyCurrentParcelHeader = m_response.cursorAt(0);
  }

  responseParcels m_response;
};

}  // namespace

// ---- Where the bundle leaves the rows

TEST_F(ResponseBundle, SuccessThenEndRequest) {
  // The activity count 5 and type 3 expected below are bytes 6 to 9 and 14 to 15 of
  // kSuccessUpdate. Starting with an empty cursor matters:
  // LaterBundleEndingTheRequestMovesTheCursorOntoTheEnd runs the same parcels with the cursor set
  // and ends elsewhere.
  const responseParcels parcels = response({kSuccessUpdate, kEndRequest});
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), parcels));
  EXPECT_EQ(m_rows.m_uStatementNumber, 1u);
  EXPECT_EQ(m_rows.m_uActivityType, 3);
  EXPECT_EQ(m_rows.m_uActivityCount, 5u);
  EXPECT_EQ(m_rows.m_uWarningCode, 0);
  // An empty metadata list is written as null, not as an empty list.
  EXPECT_EQ(m_rows.safeMarshal(m_rows.m_aColumnMetadata), "null");
  EXPECT_EQ(m_rows.safeMarshal(m_rows.m_aParamMetadata), "null");
  EXPECT_TRUE(m_rows.m_asColumnNames.empty());
  EXPECT_TRUE(m_rows.m_abyCurrentParcelHeader.empty());  // a fresh response: the cursor stays empty
  EXPECT_FALSE(m_rows.m_bFreedSpool);  // the end of the request is processEndRequest's business
}

TEST_F(ResponseBundle, EndRequestFreesTheSpoolUnlessTheResponseIsKept) {
  struct Case {
    bool bUseLOB;
    uint8_t byLOBSelect;
    bool bEndRequest;
    bool bFreed;
  };
  // The spool is freed when an end-request parcel is among the views, except when m_bUseLOB is set
  // and m_byLOBSelect is 'S' or 'D'. Neither condition alone holds it back: {false, 'S'} and
  // {true, 'I'} both free it. The last case has no end-request parcel, so nothing is freed.
  const Case aCases[] = {{false, 'I', true, true}, {true, 'I', true, true},   {false, 'S', true, true},
                         {true, 'S', true, false}, {true, 'D', true, false}, {false, 'I', false, false}};
  for (const Case& c : aCases) {
    // Cleared for each case, since a true left by the previous one would make a case that expects
    // false fail.
    m_rows.m_bFreedSpool = false;
    m_rows.m_bUseLOB = c.bUseLOB;
    m_rows.m_byLOBSelect = c.byLOBSelect;
    const responseParcels parcels =
        c.bEndRequest ? response({kSuccessUpdate, kEndStatement, kEndRequest}) : response({kSuccessUpdate, kEndStatement});
    m_rows.processEndRequest(parcels.m_aViews);
    EXPECT_EQ(m_rows.m_bFreedSpool, c.bFreed) << c.bUseLOB << " " << c.byLOBSelect << " " << c.bEndRequest;
  }
}

TEST_F(ResponseBundle, ResultSetMarkerIsSkippedAndDataInfoParsed) {
  const responseParcels parcels =
      response({kSuccessSelect, kResultSet, kDataInfo, kRecord, kRecord, kEndStatement, kEndRequest});
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), parcels));
  ASSERT_EQ(m_rows.m_aColumnMetadata.size(), 1u);
  EXPECT_EQ(m_rows.m_aColumnMetadata[0].M_uByteCount, 32u);
  // Data information carries a type and a length per column but no name. The name list still gets
  // an empty entry, so that it stays as long as the metadata list.
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{""}));
  EXPECT_EQ(cursorFlavor(), 10);
  // Two records of 5 bytes plus the end statement and end request of 4 each: 18 bytes. Had the
  // cursor moved on to the second record, the flavor would still be 10 but 13 bytes would be left.
  EXPECT_EQ(cursorBytesLeft(), 2 * kRecord.size() + 8);  // the first record on
}

TEST_F(ResponseBundle, PrepInfoDescribesTheColumnsAndDataInfoIsPassedOver) {
  // Both parcels describe columns, and the prepare information wins: the result is the INTEGER
  // column named n, not the VARCHAR(32) of kDataInfo. The cursor must still step over the data
  // information to reach the record.
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kSuccessSelect, kPrepInfo, kDataInfo, kRecord, kEndStatement})));
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{"n"}));
  ASSERT_EQ(m_rows.m_aColumnMetadata.size(), 1u);
  EXPECT_EQ(m_rows.m_aColumnMetadata[0].M_sTypeName, "INTEGER");
  EXPECT_EQ(cursorFlavor(), 10);
  EXPECT_EQ(cursorBytesLeft(), kRecord.size() + kEndStatement.size());

  // Runs on the same rows object, with the cursor left on the record of the first response. The
  // bundle is read from the parcels passed in, not from where that cursor stands.
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kSuccessSelect, kPrepInfo, kEndStatement})));
  EXPECT_EQ(cursorFlavor(), 11);  // no data information: the parcel after the prepare information
  EXPECT_EQ(m_rows.m_aColumnMetadata.size(), 1u);  // the first bundle's lists were replaced, not added to
}

TEST_F(ResponseBundle, StatementInfoWithItsEndParcel) {
  // Statement information is closed by a parcel of its own, flavor 170, which has to be consumed
  // as well before the cursor reaches the record. The first case of UnexpectedMetadataParcels
  // leaves it out and is refused.
  ASSERT_FALSE(m_rows.processResponseBundle(
      Error(), response({kSuccessSelect, kResultSet, kStatementInfo, kStatementInfoEnd, kRecord, kEndStatement})));
  ASSERT_EQ(m_rows.m_aColumnMetadata.size(), 1u);
  EXPECT_EQ(m_rows.m_aColumnMetadata[0].M_uByteCount, 64u);
  EXPECT_TRUE(m_rows.m_aColumnMetadata[0].m_bHasVarLength);
  EXPECT_EQ(cursorFlavor(), 10);
  EXPECT_EQ(cursorBytesLeft(), kRecord.size() + kEndStatement.size());
}

TEST_F(ResponseBundle, UnexpectedMetadataParcels) {
  struct Case {
    const char* sName;
    responseParcels parcels;
    const char* sWant;
  };
  // In the first case a record stands where the end of the statement information belongs, and the
  // error names the statement information, not the record. In the last case no parcel is left,
  // which is reported as flavor 0 with the name unknown.
  const Case aCases[] = {
      {"StatementInfoWithoutEnd", response({kSuccessSelect, kStatementInfo, kRecord}),
       "The Corvanta Database provided unexpected metadata parcel PCLSTATEMENTINFO 169"},
      {"RecordAfterMarker", response({kSuccessSelect, kResultSet, kRecord}),
       "The Corvanta Database provided unexpected metadata parcel PCLRECORD 10"},
      {"NothingAfterStatus", response({kSuccessSelect}),
       "The Corvanta Database provided unexpected metadata parcel unknown 0"},
  };
  for (const Case& c : aCases) {
    const Error err = m_rows.processResponseBundle(Error(), c.parcels);
    EXPECT_EQ(firstLine(err), driverMessage(c.sWant)) << c.sName;
  }
}

TEST_F(ResponseBundle, ExportSessionKeepsItsMetadataAndLandsOnTheMetadataPosition) {
  m_con.m_params.M_sPartition = "export";
  // An export session gets no metadata parcels, so its lists are filled beforehand. Two entries in
  // each list make a reset or a rebuild from the response visible.
  m_rows.m_aColumnMetadata.resize(2);
  m_rows.m_asColumnNames = {"a", "b"};
  m_rows.m_atColumnScanTypes = {T_string, T_string};

  // The record comes directly after the status, where other sessions need metadata. The cursor
  // lands on it with 5 + 4 = 9 bytes left.
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kSuccessSelect, kRecord, kEndStatement})));
  EXPECT_EQ(m_rows.m_asColumnNames, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cursorFlavor(), 10);
  EXPECT_EQ(cursorBytesLeft(), kRecord.size() + kEndStatement.size());

  // A result set marker is still skipped in an export session; the record after it is accepted
  // here, while RecordAfterMarker above is refused.
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kSuccessSelect, kResultSet, kRecord, kEndStatement})));
  EXPECT_EQ(cursorFlavor(), 10);
  EXPECT_EQ(m_rows.m_aColumnMetadata.size(), 2u);
}

TEST_F(ResponseBundle, UnexpectedResponseParcel) {
  EXPECT_EQ(firstLine(m_rows.processResponseBundle(Error(), response({kRecord, kEndStatement}))),
            driverMessage("The Corvanta Database provided unexpected response parcel PCLRECORD 10"));
  // An empty body yields no parcels. The bundle reports this as flavor 0 instead of reading a
  // first parcel that isn't there.
  EXPECT_EQ(firstLine(m_rows.processResponseBundle(Error(), response({}))),
            driverMessage("The Corvanta Database provided unexpected response parcel unknown 0"));
}

TEST_F(ResponseBundle, LongFormStatusParcel) {
  // The high bit of the flavor marks the long header: 0x8008 is flavor 8 with an 8-byte header
  // whose last four bytes hold the length, 22, made of 8 header bytes and 14 bytes of fields.
  // Reading the fields at the short offset would miss statement number 3.
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kSuccessLong, kDataInfo, kRecord})));
  EXPECT_EQ(m_rows.m_uStatementNumber, 3u);
  EXPECT_EQ(cursorFlavor(), 10);
}

TEST_F(ResponseBundle, NewBundleReplacesTheMetadataAndSetsTheFakeState) {
  m_rows.m_bFakeResultSets = true;
  m_rows.m_aParamMetadata.resize(1);
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kSuccessSelect, kDataInfo, kRecord})));
  EXPECT_EQ(m_rows.m_nFakeState, 1);
  EXPECT_TRUE(m_rows.m_aParamMetadata.empty());
  // Moved off 1 so that the next check can tell a new assignment from the value left by the first
  // bundle.
  m_rows.m_nFakeState = 2;
  EXPECT_TRUE(m_rows.processResponseBundle(Error(), response({kRecord})));
  EXPECT_EQ(m_rows.m_nFakeState, 1);  // also when the bundle fails
  // The lists are emptied even though this bundle fails at its first parcel, so the columns of the
  // previous statement don't outlive it.
  EXPECT_TRUE(m_rows.m_aColumnMetadata.empty());
}

// ---- Errors and warnings

TEST_F(ResponseBundle, FailureIsTheDatabaseErrorWithItsCause) {
  // A leftover from an earlier statement, which the bundle must clear even when it ends in an
  // error.
  m_rows.m_uWarningCode = 99;
  const Error cause = Error::New("the file could not be read");
  const Error err = m_rows.processResponseBundle(cause, response({kFailure, kEndRequest}));
  EXPECT_EQ(firstLine(err), "[Version 9.9.9-test] [Session 31] [Corvanta Database] [Error 3807] oops!");
  EXPECT_TRUE(err.is(cause));
  EXPECT_NE(err.text().find("\nCaused by the file could not be read"), std::string::npos) << err.text();
  EXPECT_EQ(m_rows.m_uWarningCode, 0);
  EXPECT_EQ(m_rows.m_sWarningMsg, "");
  // On a failure the bundle itself marks the spool as freed, without a call to processEndRequest.
  // After a success it leaves the flag alone, as SuccessThenEndRequest checks.
  EXPECT_TRUE(m_rows.m_bFreedSpool);
  EXPECT_TRUE(m_rows.m_batchStatementErrorMap.empty());  // not a batch
  EXPECT_TRUE(m_rows.m_abyCurrentParcelHeader.empty());
}

TEST_F(ResponseBundle, NoDataErrorIsAWarning) {
  // The parcel is a PCLERROR, yet code 3514 (0x0DBA) makes the call succeed. The code and text go
  // to the warning fields instead, and the spool counts as freed, as after a failure.
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kError3514, kEndRequest})));
  EXPECT_EQ(m_rows.m_uWarningCode, 3514);
  EXPECT_EQ(m_rows.m_sRawWarningMsg, "abc");
  EXPECT_EQ(m_rows.m_sWarningMsg, "[Corvanta Database] [Warning 3514] abc");
  EXPECT_TRUE(m_rows.m_bFreedSpool);
}

TEST_F(ResponseBundle, BatchFailureIsRecordedUnderTheBatchRow) {
  struct Case {
    uint32_t uStartRow;
    uint32_t uKey;
  };
  // Rows beyond 65,535 keep their own number: a batch of 100,000 rows has
  // segments that start there.
  for (const Case& c : {Case{100, 103}, Case{0, 3}, Case{65535, 65538}, Case{98301, 98304}}) {
    // The map and the segment start outlive a bundle, so they are set anew for each case; an entry
    // of the previous case would break the comparison with a map of one entry.
    m_rows.m_batchStatementErrorMap.clear();
    m_rows.m_bProcessingBatchRequest = true;
    m_rows.m_uBatchSegmentStartRow = c.uStartRow;
    // An entry already under the key the failure will use, start row plus statement number: 100 +
    // 3 = 103, and 65535 + 3 = 65538, which 16 bits can't hold. The comparison below shows that
    // the failure replaces it. The error is returned to the caller as well.
    m_rows.m_batchStatementErrorMap[c.uKey] = {529, "not executed"};
    EXPECT_TRUE(m_rows.processResponseBundle(Error(), response({kFailure, kEndRequest})));
    EXPECT_EQ(m_rows.m_batchStatementErrorMap, (std::map<uint32_t, batchStatementError>{{c.uKey, {3807, "oops!"}}}))
        << c.uStartRow;
  }
}

TEST_F(ResponseBundle, BatchStatementErrorsAreGathered) {
  m_rows.m_bProcessingBatchRequest = true;
  m_rows.m_uBatchSegmentStartRow = 100;
  // Errors of single statements don't fail the bundle; they end up in the map under start row plus
  // statement number, 100 + 2 and 100 + 4. The successes between them add no entry.
  ASSERT_FALSE(m_rows.processResponseBundle(
      Error(), response({kSuccessSelect, kStmtError2, kSuccessLong, kStmtError4, kEndStatement, kEndRequest})));
  EXPECT_EQ(m_rows.m_batchStatementErrorMap,
            (std::map<uint32_t, batchStatementError>{{102, {2801, "dup"}}, {104, {2802, "bad"}}}));
  EXPECT_EQ(m_rows.m_uStatementNumber, 1u);  // only the first success is stored
  EXPECT_TRUE(m_rows.m_abyCurrentParcelHeader.empty());
}

TEST_F(ResponseBundle, BatchStatementStatusErrorIsReturned) {
  m_rows.m_bProcessingBatchRequest = true;
  // The status parcel comes before the statement error, and both count: the status code becomes
  // the returned error, while the statement error still reaches the map, so gathering doesn't stop
  // at the first bad outcome.
  const Error err = m_rows.processResponseBundle(Error(), response({stmtStatus(3), kStmtError2, kEndRequest}));
  EXPECT_EQ(firstLine(err),
            "[Version 9.9.9-test] [Session 31] [Corvanta SQL Driver] [Error 549] The Corvanta Database reported "
            "non-successful status code 3 for statement 4");
  EXPECT_EQ(m_rows.m_uStatementNumber, 4u);
  EXPECT_EQ(m_rows.m_uActivityCount, 7u);
  EXPECT_EQ(m_rows.m_batchStatementErrorMap.size(), 1u);

  // Once a statement is stored, later outcomes are passed over.
  EXPECT_FALSE(m_rows.gatherBatchStatementErrors(response({stmtStatus(3), kSuccessLong}).m_aViews));
  EXPECT_EQ(m_rows.m_uStatementNumber, 4u);
}

TEST_F(ResponseBundle, StatementStatusErrorEndsTheBundleAtItsEnd) {
  // Outside a batch a non-zero status is reported when the statement ends without metadata. The
  // fields are stored and the cursor is moved onto the end statement before the error comes back,
  // so a caller finds both in place.
  const Error err = m_rows.processResponseBundle(Error(), response({stmtStatus(1), kEndStatement, kEndRequest}));
  EXPECT_EQ(err.code(), 549);
  EXPECT_EQ(m_rows.m_uStatementNumber, 4u);
  EXPECT_EQ(m_rows.m_uActivityType, 2);
  EXPECT_EQ(m_rows.m_uActivityCount, 7u);
  EXPECT_EQ(cursorFlavor(), 11);

  EXPECT_FALSE(m_rows.processResponseBundle(Error(), response({stmtStatus(0), kEndStatement})));
  EXPECT_EQ(cursorFlavor(), 11);

  // With metadata after it the statement's rows are read and the status is
  // not reported.
  EXPECT_FALSE(m_rows.processResponseBundle(Error(), response({stmtStatus(1), kDataInfo, kRecord})));
  EXPECT_EQ(cursorFlavor(), 10);
}

TEST_F(ResponseBundle, LaterBundleEndingTheRequestMovesTheCursorOntoTheEnd) {
  // The cursor stands on the status parcel of the next statement, as after
  // an end-statement parcel.
  const responseParcels parcels = response({kSuccessUpdate, kEndRequest});
  // A cursor that is not empty marks this as a later bundle of a response already being read. It
  // then has to follow to the end request, whereas for a fresh response it stays empty.
  m_rows.m_abyCurrentParcelHeader = parcels.cursorAt(0);
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), parcels));
  EXPECT_EQ(cursorFlavor(), 12);
  EXPECT_EQ(cursorBytesLeft(), kEndRequest.size());
}

TEST_F(ResponseBundle, MalformedParcelsInTheBundle) {
  struct Case {
    const char* sName;
    Bytes abBody;
    const char* sWant;
  };
  // SuccessCut declares 12 bytes, so 8 remain after the header where the fields need 14.
  // StatusPastEnd declares 32 bytes but has 6. DataInfoLies has a 6-byte body: the count takes 2
  // and claims two columns, 8 bytes, where 4 are left.
  const Case aCases[] = {
      {"SuccessCut",
       {0x00, 0x08, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00},
       "Malformed PCLSUCCESS parcel: its body of 8 bytes is shorter than its 14 bytes of fields"},
      {"StatusPastEnd",
       {0x00, 0xCD, 0x00, 0x20, 0x00, 0x02},
       "Malformed PCLSTMTSTATUS parcel: its length 32 runs past the 6 bytes received"},
      {"DataInfoLies", cat({kSuccessSelect, {0x00, 0x47, 0x00, 0x0A, 0x00, 0x02, 0x01, 0xC1, 0x00, 0x20}}),
       "Malformed PCLDATAINFO parcel: 2 columns of 4 bytes each do not fit the 4 bytes that follow the count"},
  };
  for (const Case& c : aCases) {
    auto pBody = std::make_shared<const Bytes>(c.abBody);
    plat::Result<responseParcels> split = splitResponseParcels(m_con, pBody, *pBody);
    // Splitting has to accept these bodies, even the length that runs past the end, because the
    // refusal under test is the one made when the parcel is parsed.
    ASSERT_FALSE(split.err) << c.sName;
    EXPECT_EQ(firstLine(m_rows.processResponseBundle(Error(), split.value)), driverMessage(c.sWant)) << c.sName;
    EXPECT_TRUE(m_rows.m_abyCurrentParcelHeader.empty()) << c.sName;
  }
}

TEST_F(ResponseBundle, SplittingAMalformedResponse) {
  // The second parcel declares 2 bytes, less than its own 4-byte header, so there is no way to
  // tell where a next parcel would start. Unlike a length that is too large, this already fails
  // the split.
  auto pBody = std::make_shared<const Bytes>(cat({kSuccessUpdate, {0x00, 0x0C, 0x00, 0x02}}));
  plat::Result<responseParcels> split = splitResponseParcels(m_con, pBody, *pBody);
  EXPECT_TRUE(split.err.is(ErrMalformedMessage()));
  EXPECT_EQ(firstLine(split.err), driverMessage("Malformed response: parcel 2 of 4 bytes cannot be split off"));
  // The parcels come back along with the error, the one that could not be split off included.
  EXPECT_EQ(split.value.size(), 2u);
}

TEST_F(ResponseBundle, MovingPastTheMessageAsksTheSession) {
  // The data information is the last parcel received: the rest of the
  // response would come in reply to a Continue, and the session has no
  // socket, so the Continue was not sent.
  const Error err = m_rows.processResponseBundle(Error(), response({kSuccessSelect, kDataInfo}));
  EXPECT_EQ(firstLine(err), driverMessage("The Continue Request message was not sent"));
  // The reason the message was not sent is on a later line of the error text, so the whole text is
  // searched rather than the first line.
  EXPECT_NE(err.text().find("Connection is closed"), std::string::npos) << err.text();
  EXPECT_EQ(cursorFlavor(), 71);  // unmoved
}

// ---- Messages result sets

TEST_F(ResponseBundle, MessagesResultSetFoldsIntoTheWarning) {
  // Run with both settings because the flag must not change how the messages are read. The
  // expected text is the same either way.
  for (bool bCorvantaValues : {false, true}) {
    m_rows.m_bCorvantaValues = bCorvantaValues;
    m_rows.m_sWarningMsg = "[Corvanta Database] [Warning 7] hi";
    m_rows.m_sNativeSQL = "CREATE TABLE t (a INTEGER)";
    m_rows.m_nFakeState = 1;  // a fake row would show the request text
    // The column name and each row are trimmed and become one line each, and the row of two blanks
    // adds no line. The name comes first, after the warning text that was already there.
    messagesResultSet(" Messages\t", {varcharRecord(" Table created. "), varcharRecord("  "),
                                       varcharRecord("Index built."), varcharRecord("42"), kEndStatement,
                                       kEndRequest});
    ASSERT_FALSE(m_rows.fetchMessagesFromResultSet());
    EXPECT_EQ(m_rows.m_sWarningMsg, "[Corvanta Database] [Warning 7] hi\nMessages\nTable created.\nIndex built.\n42")
        << bCorvantaValues;
    EXPECT_EQ(m_rows.m_nFakeState, 1);  // restored
    EXPECT_EQ(cursorFlavor(), 12);
  }
}

TEST_F(ResponseBundle, MessagesResultSetIntoAnEmptyWarning) {
  messagesResultSet("", {varcharRecord("one"), kEndStatement, kEndRequest});
  // Set after the helper, which stores 6. Activity type 244 is accepted as a messages result set
  // too.
  m_rows.m_uActivityType = 244;
  ASSERT_FALSE(m_rows.fetchMessagesFromResultSet());
  // An empty column name adds no line, and nothing precedes the first message, so the text has no
  // leading line feed.
  EXPECT_EQ(m_rows.m_sWarningMsg, "one");
}

// The column name and the rows are the database's: each line is a value,
// escaped, and the lines are joined by line feeds of our own only.
TEST_F(ResponseBundle, MessagesResultSetLinesAreEscapedValues) {
  // A line feed inside the name must not look like a new line of the warning, so it becomes \x0a.
  // A backslash already in the text is doubled, which keeps a literal \x0a apart from an escaped
  // line feed. When editing these strings, don't let a hex digit follow a \x escape: C++ would
  // read it as part of the escape.
  messagesResultSet("Messages\nCaused by FORGED\x1b[2K",
                    {varcharRecord("one\xE2\x80\xA8two\xEF\xBB\xBF\\x0a"), varcharRecord("x\xC2\x85three\rfour"),
                     kEndStatement, kEndRequest});
  m_rows.m_uActivityType = 244;
  ASSERT_FALSE(m_rows.fetchMessagesFromResultSet());
  EXPECT_EQ(m_rows.m_sWarningMsg,
            "Messages\\x0aCaused by FORGED\\x1b[2K\none\\u2028two\\ufeff\\\\x0a\nx\\u0085three\\x0dfour");
}

TEST_F(ResponseBundle, NotAMessagesResultSet) {
  struct Case {
    uint16_t uActivityType;
    size_t nColumns;
  };
  // Types 5 and 245 lie just outside 6 and 244, which the tests above accept. The last two cases
  // have an accepted type but not exactly one column.
  for (const Case& c : {Case{5, 1}, Case{245, 1}, Case{6, 2}, Case{6, 0}}) {
    messagesResultSet("Messages", {varcharRecord("row"), kEndStatement, kEndRequest});
    m_rows.m_uActivityType = c.uActivityType;
    // The helper creates one column; it is copied to get two or dropped to get none, and the names
    // are kept at the same count.
    m_rows.m_aColumnMetadata.resize(c.nColumns, m_rows.m_aColumnMetadata[0]);
    m_rows.m_asColumnNames.assign(c.nColumns, "Messages");
    ASSERT_FALSE(m_rows.fetchMessagesFromResultSet());
    EXPECT_EQ(m_rows.m_sWarningMsg, "") << c.uActivityType << " " << c.nColumns;
    EXPECT_EQ(cursorFlavor(), 10);  // no row was read
  }
}

TEST_F(ResponseBundle, MessagesResultSetFetchErrorIsReturned) {
  // The second record says 9 bytes follow where 2 do.
  const Bytes abLying = {0x00, 0x0A, 0x00, 0x09, 0x00, 0x00, 0x09, 'n', 'o'};
  messagesResultSet("Messages", {varcharRecord("one"), abLying, kEndStatement, kEndRequest});
  m_rows.m_nFakeState = 2;
  const Error err = m_rows.fetchMessagesFromResultSet();
  EXPECT_EQ(firstLine(err), driverMessage("Malformed record: column 1 (VARCHAR) has 9 bytes where 2 remain"));
  // The lines read before the bad record are kept in the warning, although the call returns an
  // error.
  EXPECT_EQ(m_rows.m_sWarningMsg, "Messages\none");
  // The fake state is put back on the error path too, not just after a full read.
  EXPECT_EQ(m_rows.m_nFakeState, 2);
}

// ---- Log lines

TEST_F(ResponseBundle, DebugLinesOfParcelHeaders) {
  const Bytes abUnnamed = {0x00, 0x5C, 0x00, 0x04};                        // flavor 92 has no name
  const Bytes abLong = {0x80, 0xA9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};  // long-form statement information
  const responseParcels parcels = response({kSuccessUpdate, abUnnamed, abLong});
  CaptureStdout();
  debugLogParcelHeaders("newCorvantaRows", parcels.m_aViews);
  // An empty parcel list logs nothing, not even a line saying that there are 0 parcels; the check
  // for this name in the output relies on that.
  debugLogParcelHeaders("fetchNextParcel", {});
  const std::string sOut = GetCapturedStdout();
  EXPECT_NE(sOut.find(" newCorvantaRows: Parcel 1 of 3 PCLSUCCESS 8\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find(" newCorvantaRows: Parcel 2 of 3 unknown 92\n"), std::string::npos) << sOut;
  // The flavor is logged without the long-form bit: 0x80A9 appears as 169, under the same name as
  // in the short form.
  EXPECT_NE(sOut.find(" newCorvantaRows: Parcel 3 of 3 PCLSTATEMENTINFO 169\n"), std::string::npos) << sOut;
  EXPECT_EQ(sOut.find("fetchNextParcel"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("PELLIX-DEBUG "), std::string::npos) << sOut;
}

TEST_F(ResponseBundle, TraceLinesAroundEveryOperation) {
  m_con.m_params.M_uLog = LOG_TRACE;
  CaptureStdout();
  ASSERT_FALSE(m_rows.processResponseBundle(Error(), response({kSuccessSelect, kDataInfo, kRecord})));
  const std::string sOut = GetCapturedStdout();
  const size_t nEnter = sOut.find("> enter processResponseBundle ");
  const size_t nParseEnter = sOut.find("> enter parseDataInfoParcel ");
  const size_t nParseLeave = sOut.find("< leave parseDataInfoParcel ");
  const size_t nLeave = sOut.find("< leave processResponseBundle ");
  // The positions of the outer pair are asserted because substr throws on npos. The inner pair
  // needs no such check: npos is the largest size_t, so a missing line fails one of the order
  // comparisons below.
  ASSERT_NE(nEnter, std::string::npos) << sOut;
  ASSERT_NE(nLeave, std::string::npos) << sOut;
  EXPECT_LT(nEnter, nParseEnter);
  EXPECT_LT(nParseEnter, nParseLeave);
  EXPECT_LT(nParseLeave, nLeave);
  // The rows object's log text of the moment: before and after the bundle.
  const std::string sEnterLine = sOut.substr(nEnter, sOut.find('\n', nEnter) - nEnter);
  const std::string sLeaveLine = sOut.substr(nLeave, sOut.find('\n', nLeave) - nLeave);
  EXPECT_NE(sEnterLine.find(" noex=false fake=0 freed=false closed=false req=0 stmt=0 acttype=0 actcnt=0 params=0 cols=0"),
            std::string::npos)
      << sEnterLine;
  // The leave line is written after the bundle has updated the rows, so it shows statement 1, type
  // 1 and count 2 from kSuccessSelect and the one column of kDataInfo, where the enter line had
  // zeros.
  EXPECT_NE(sLeaveLine.find(" stmt=1 acttype=1 actcnt=2 params=0 cols=1"), std::string::npos) << sLeaveLine;
  // The match stops at 0x because the digits after it can differ from run to run.
  EXPECT_NE(sLeaveLine.find(" sql= rows=0x"), std::string::npos) << sLeaveLine;
}
