// Bound-value validation: host values to typed wire values, deferral of
// long values, the per-value checks, the bind metadata, and the batch and
// CSV variants with their walk back and final pass.
#include "corvantasql/request/bound_value_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testutil::firstLine;
using testutil::hexBytes;
using testutil::hexOf;

// The argument's exact type picks what the HostValue holds, which is why callers write int8_t(-2)
// or int32_t(1) and not a bare literal: the width decides the SQL type, as int16_t gives 500 and
// int32_t gives 496.
template <typename T>
HostValue hv(T v) {
  return HostValue(std::move(v));
}
HostValue text(std::string s) { return hv(std::move(s)); }
// An untyped NULL. In a single row it becomes a VARCHAR NULL (448) of length 0; in a batch it
// takes the type that the other rows give the parameter, unlike NewCorvantaNullVarchar(), which
// has a type of its own that must agree.
HostValue null() { return HostValue(); }
HostValue cv(CorvantaValue v) { return hv(std::move(v)); }

// Numbers the values from 1 and leaves the names empty, the shape validateBindValues takes. The
// BoundValues are moved out of the argument, so a test that needs the same input twice builds it
// twice.
std::vector<NamedValue> rowOf(std::vector<BoundValue> a) {
  std::vector<NamedValue> aNamed(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    aNamed[i].nOrdinal = int64_t(i) + 1;
    aNamed[i].value = std::move(a[i]);
  }
  return aNamed;
}

// Wraps host rows into the single named value that carries a batch. The name and the ordinal 7 are
// unlike what validation leaves behind ("" and 1), so a test can tell that both were reset.
std::vector<NamedValue> batchOf(std::vector<std::vector<HostValue>> aRows) {
  std::vector<NamedValue> a(1);
  a[0].sName = "batch";
  a[0].nOrdinal = 7;
  a[0].value = BoundBatch{std::move(aRows)};
  return a;
}

// Builds the input of validateImportedFileValues: one named value whose BoundRows already hold
// typed values, each row numbered from 1 on its own. A batch, by contrast, starts as bare host
// values in a BoundBatch.
std::vector<NamedValue> chunkOf(std::vector<std::vector<CorvantaValue>> aRows) {
  BoundRows chunk;
  for (auto& row : aRows) {
    std::vector<BoundValue> a;
    for (auto& v : row) a.push_back(cv(std::move(v)));
    chunk.aRows.push_back(rowOf(std::move(a)));
  }
  std::vector<NamedValue> a(1);
  a[0].nOrdinal = 1;
  a[0].value = std::move(chunk);
  return a;
}

// Both overloads dereference the typed value, so they are for values that are already converted.
// The three-index form takes row and column from 0 and reads a[0] as BoundRows; std::get throws if
// validation left a BoundBatch there.
const CorvantaValue& at(const std::vector<NamedValue>& a, size_t i) { return *a[i].value.corvantaValue(); }
const CorvantaValue& at(const std::vector<NamedValue>& a, size_t r, size_t i) {
  return *std::get<BoundRows>(a[0].value).aRows[r][i].value.corvantaValue();
}

// Expected metadata. The second field is the type code with its lowest bit set, so 420 is paired
// with 421, as the line checked in LogLines shows: {420 421 2097088000 0 0 0 0}. Fields not given
// are expected to be 0.
bindMetadata meta(uint16_t uType, uint64_t uByteCount, uint8_t uPrecision = 0, uint8_t uScale = 0,
                  uint16_t uDigits = 0, uint16_t uServer = 0) {
  return bindMetadata{uType, uint16_t(uType | 1), uByteCount, uPrecision, uScale, uDigits, uServer};
}

// A declared parameter type as the tests put it into m_mapParameterDataTypes or hand it to
// setBindMetadata. A field left at 0 gives way to what the value itself shows, while a larger one
// wins: decl(448, 100) with "abc" yields byte count 100, not 3.
escParamDataTypeMetadata decl(uint16_t uCode, uint64_t uByteCount = 0, uint8_t uPrecision = 0, uint8_t uScale = 0,
                              uint16_t uDigits = 0) {
  escParamDataTypeMetadata d;
  d.m_uCookedDataType = uCode;
  d.m_uByteCount = uByteCount;
  d.m_uPrecision = uPrecision;
  d.m_uScale = uScale;
  d.m_uIntervalDigits = uDigits;
  return d;
}

// Cuts the first line of an error down to the words after the driver's marker, which is 22
// characters long including its final blank. A number such as "[Error 500]" follows the marker and
// so stays. Without the marker the whole line is returned.
std::string message(const Error& err) {
  std::string s = firstLine(err.text());
  size_t n = s.find("[Corvanta SQL Driver] ");
  return n == std::string::npos ? s : s.substr(n + 22);
}

// A deferred value holds its registry token in place of its data, as four bytes with the highest
// first: 00 00 00 01 is token 1. The read needs those four bytes, so call this on a present
// deferred value and not on a NULL.
int32_t tokenOf(const CorvantaValue& v) { return int32_t(plat::getU32(v.m_abyValue.data())); }

// Each test gets a fresh connection, so its deferred-value registry starts empty and the first
// token is 1; the literal token numbers in the tests rest on that. The request record and the
// helpers below share that one connection.
class Validate : public ::testing::Test {
 protected:
  std::shared_ptr<corvantaConnection> m_pCon = std::make_shared<corvantaConnection>();
  // Bound to the object m_pCon points to, so it must stay declared after m_pCon: members are
  // initialized in declaration order.
  corvantaConnection& m_con = *m_pCon;
  CorvantaRows m_rows;
  // Collects the tokens that a validation registers. The list is not emptied by a failure, because
  // the caller needs it to take the bytes out of the connection's registry again.
  deferredLobTokens m_tokens;

  // With m_bSendSIP on, temporal and interval values keep their own types and metadata. Tests that
  // switch it off see them turned into VARCHAR, so the flag must be set before a validation runs.
  Validate() {
    m_rows.m_con = m_pCon;
    m_rows.m_bSendSIP = true;
  }

  // This and the two helpers below convert the caller's list in place and return one metadata
  // entry per parameter. After a call the list holds typed values, and a second validation of the
  // same input needs a newly built list.
  plat::Result<std::vector<bindMetadata>> row(std::vector<NamedValue>& a) {
    return validateBindValues(m_rows, a, m_tokens);
  }
  plat::Result<std::vector<bindMetadata>> batch(std::vector<NamedValue>& a) {
    return validateBatchValues(m_rows, a, m_tokens);
  }
  plat::Result<std::vector<bindMetadata>> chunk(std::vector<NamedValue>& a) {
    return validateImportedFileValues(m_rows, a, m_tokens);
  }
  // The error of one row, or of a batch.
  std::string rowError(std::vector<BoundValue> a) {
    // Uses EXPECT and not ASSERT because a gtest ASSERT returns without a value, which a function
    // returning a string cannot do. If validation succeeds by mistake, the test is marked failed
    // and goes on with the message of an empty error.
    auto aNamed = rowOf(std::move(a));
    auto res = row(aNamed);
    EXPECT_TRUE(res.err);
    return message(res.err);
  }
  std::string batchError(std::vector<std::vector<HostValue>> aRows) {
    auto a = batchOf(std::move(aRows));
    auto res = batch(a);
    EXPECT_TRUE(res.err);
    return message(res.err);
  }
  // Reads the registry without taking the entry out, so it can be asked repeatedly. An unknown
  // token makes at() throw, and the reference ends with the entry, so do not hold it across a
  // removal.
  const plat::Bytes& lob(int32_t nToken) { return m_con.m_mapDeferredLobs.at(nToken); }
};

// --- One row -----------------------------------------------------------------

TEST_F(Validate, HostValuesBecomeTypedValues) {
  struct Case {
    BoundValue in;
    uint16_t uType;
    bool bPresent;
    std::string sHex;
    uint64_t uByteCount;
  };
  // The length of a NULL depends on its type. The fixed-size ones keep their width, so
  // NullInt64{5, false} is a BIGINT NULL with byte count 8 and its 5 is ignored, while an absent
  // NullString has byte count 0. Numbers are stored with the highest byte first: 1.5 is 3F F8
  // followed by zeros.
  std::vector<Case> aCases;
  aCases.push_back({null(), 448, false, "", 0});
  aCases.push_back({hv(int8_t(-2)), 756, true, "FE", 1});
  aCases.push_back({hv(int16_t(0x1234)), 500, true, "12 34", 2});
  aCases.push_back({hv(int32_t(-1)), 496, true, "FF FF FF FF", 4});
  aCases.push_back({hv(int64_t(1)), 600, true, "00 00 00 00 00 00 00 01", 8});
  aCases.push_back({hv(1.5), 480, true, "3F F8 00 00 00 00 00 00", 8});
  aCases.push_back({hv(plat::Bytes{0xAB}), 688, true, "AB", 1});
  aCases.push_back({BoundValue(RawBytes{{1, 2}}), 688, true, "01 02", 2});
  aCases.push_back({text("hi"), 448, true, "68 69", 2});
  aCases.push_back({BoundValue(NullInt64{5, true}), 600, true, "00 00 00 00 00 00 00 05", 8});
  aCases.push_back({BoundValue(NullInt64{5, false}), 600, false, "", 8});
  aCases.push_back({BoundValue(NullFloat64{2.0, true}), 480, true, "40 00 00 00 00 00 00 00", 8});
  aCases.push_back({BoundValue(NullFloat64{}), 480, false, "", 8});
  aCases.push_back({BoundValue(NullString{"a", true}), 448, true, "61", 1});
  aCases.push_back({BoundValue(NullString{"a", false}), 448, false, "", 0});
  aCases.push_back({cv(NewCorvantaValueInteger(7)), 496, true, "00 00 00 07", 4});
  aCases.push_back({cv(NewCorvantaNullSmallint()), 500, false, "", 2});

  std::vector<BoundValue> aIn;
  for (const Case& c : aCases) aIn.push_back(c.in);
  auto a = rowOf(std::move(aIn));
  auto res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  ASSERT_EQ(res.value.size(), aCases.size());
  for (size_t i = 0; i < aCases.size(); ++i) {
    const Case& c = aCases[i];
    const CorvantaValue& v = at(a, i);
    EXPECT_EQ(a[i].nOrdinal, int64_t(i) + 1);
    EXPECT_EQ(v.CookedDataType(), c.uType) << i;
    EXPECT_EQ(v.Valid(), c.bPresent) << i;
    EXPECT_EQ(hexOf(v.m_abyValue), c.sHex) << i;
    EXPECT_EQ(v.ByteCount(), c.uByteCount) << i;
    EXPECT_EQ(v.m_uScale, 0) << i;
    // None of these types carries precision, scale or interval digits, so the metadata must be
    // zero beyond type and byte count.
    EXPECT_EQ(res.value[i], meta(c.uType, c.uByteCount)) << i;
  }
  EXPECT_TRUE(m_tokens.empty());
}

TEST_F(Validate, EmptyRowGivesNoMetadata) {
  std::vector<NamedValue> a;
  auto res = row(a);
  EXPECT_FALSE(res.err);
  EXPECT_TRUE(res.value.empty());
}

TEST_F(Validate, RefusesOtherHostTypes) {
  // The INTEGER in front is accepted, so the message shows that parameters are counted from 1 and
  // that the offending one is named. The type word is the host type, not an SQL type.
  EXPECT_EQ(rowError({hv(int32_t(1)), hv(true)}), "Parameter 2 is unexpected host data type bool");
  EXPECT_EQ(rowError({hv(uint64_t(1))}), "Parameter 1 is unexpected host data type uint64");
  EXPECT_EQ(rowError({hv(HostTime{})}), "Parameter 1 is unexpected host data type time");
  EXPECT_EQ(rowError({BoundValue(BoundBatch{})}), "Parameter 1 is unexpected host data type batch");
}

TEST_F(Validate, AtMost65535Values) {
  // The limit is inclusive: 65535, the largest count that fits 16 bits, passes, and one more is
  // refused before any single parameter is named.
  auto a = rowOf(std::vector<BoundValue>(65535, hv(int8_t(1))));
  auto res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(res.value.size(), 65535u);
  EXPECT_EQ(rowError(std::vector<BoundValue>(65536, hv(int8_t(1)))), "Too many bound parameter values: 65536");
}

TEST_F(Validate, InvalidCorvantaValue) {
  // A CorvantaValue can carry the error of its own construction. Validation reports the parameter
  // on the first line and keeps the cause further down in the text, which is why the cause is
  // looked for in the full text and not in message().
  auto a = rowOf({cv(newCorvantaValueError(Error::New("bad digits in \"1x\"")))});
  auto res = row(a);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(message(res.err), "Parameter 1 is an invalid value");
  EXPECT_THAT(res.err.text(), HasSubstr("bad digits in \"1x\""));
}

TEST_F(Validate, LongValuesWaitInTheRegistry) {
  struct Case {
    BoundValue in;
    uint16_t uType;
    uint64_t uMetaByteCount;
  };
  // Each pair lies on both sides of a limit: 32000 characters for text and 64000 bytes for binary.
  // A value exactly at the limit is still sent in the row; one more unit makes it a deferred type
  // with a token.
  const std::string s32000(32000, 'a'), s32001(32001, 'b');
  const plat::Bytes ab64000(64000, 1), ab64001(64001, 2);
  std::vector<Case> aCases;
  aCases.push_back({text(s32000), 448, 32000});
  aCases.push_back({text(s32001), 420, 2097088000});
  aCases.push_back({BoundValue(NullString{s32001, true}), 420, 2097088000});
  aCases.push_back({hv(ab64000), 688, 64000});
  aCases.push_back({hv(ab64001), 404, 2097088000});
  aCases.push_back({BoundValue(RawBytes{ab64001}), 404, 2097088000});
  aCases.push_back({cv(NewCorvantaValueJson(s32000)), 880, 16776192});
  aCases.push_back({cv(NewCorvantaValueJson(s32001)), 888, 16776192});
  aCases.push_back({cv(NewCorvantaValueXml(s32000)), 852, 32000});
  aCases.push_back({cv(NewCorvantaValueXml(s32001)), 856, 2097088000});
  aCases.push_back({cv(NewCorvantaValueVarchar(s32001)), 420, 2097088000});
  // Only by length, and only these four types.
  aCases.push_back({cv(NewCorvantaNullVarchar()), 448, 0});
  // LONG VARCHAR is not deferred in a single row. Its metadata starts at 32000, as
  // MetadataCandidates shows for a one-character value, and grows with the data, so here it is
  // 32001.
  aCases.push_back({cv(NewCorvantaValueLongVarchar(s32001)), 456, 32001});

  std::vector<BoundValue> aIn;
  for (const Case& c : aCases) aIn.push_back(c.in);
  auto a = rowOf(std::move(aIn));
  auto res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  std::vector<int32_t> aExpectedTokens;
  for (size_t i = 0; i < aCases.size(); ++i) {
    const CorvantaValue& v = at(a, i);
    EXPECT_EQ(v.CookedDataType(), aCases[i].uType) << i;
    EXPECT_EQ(res.value[i].m_uByteCount, aCases[i].uMetaByteCount) << i;
    // Deferred rows hold just the token, so the check is on its size of 4, while the metadata
    // above announces the maximum of the deferred type.
    if (isDeferredLobType(v.CookedDataType())) {
      ASSERT_EQ(v.m_abyValue.size(), 4u) << i;
      EXPECT_TRUE(v.Valid());
      aExpectedTokens.push_back(tokenOf(v));
    }
  }
  // Seven of the thirteen cases are over their limit, and tokens are handed out in parameter
  // order. So token 1 is the long string, token 3 the 64001 raw bytes and token 6 the long XML,
  // which the lookups below rely on.
  EXPECT_EQ(aExpectedTokens, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(m_tokens.tokens(), aExpectedTokens);
  EXPECT_EQ(hexOf(at(a, 1).m_abyValue), "00 00 00 01");
  EXPECT_EQ(lob(1), plat::toBytes(s32001));
  EXPECT_EQ(lob(3), ab64001);
  EXPECT_EQ(lob(6), plat::toBytes(s32001));
}

// The registry owns what it keeps: the host's values, the records and the
// request's lists may all be gone before the database asks for the bytes.
TEST_F(Validate, RegistryOwnsTheDeferredBytes) {
  {
    std::string sLong(40000, 'x');
    sLong[0] = 'A';
    plat::Bytes abLong(70000, 0x5A);
    CorvantaValue shared = NewCorvantaValueVarchar(std::string(33000, 'q'));
    auto a = rowOf({text(sLong), hv(abLong), cv(shared)});
    ASSERT_FALSE(row(a).err);
    // Overwriting the sources in place, beyond letting them go out of scope, shows that the
    // registry holds copies: bytes shared with the host's buffer would now read as dashes or
    // zeros.
    sLong.assign(40000, '-');
    abLong.assign(70000, 0);
  }
  std::string sExpected(40000, 'x');
  sExpected[0] = 'A';
  EXPECT_EQ(m_con.unRegisterDeferredLob(1), plat::toBytes(sExpected));
  EXPECT_EQ(m_con.unRegisterDeferredLob(2), plat::Bytes(70000, 0x5A));
  EXPECT_EQ(m_con.unRegisterDeferredLob(3), plat::Bytes(33000, 'q'));
}

TEST_F(Validate, TokensOfAFailedRowAreRemoved) {
  // Takes token 1 without recording it in m_tokens, so it stands for an entry that this request
  // must not touch. The row's own tokens therefore begin at 2.
  m_con.registerDeferredLob(plat::Bytes{9});  // another request's value
  // The two long values come before the refused bool, so both are already registered when the row
  // fails. Validation leaves them there, and the cleanup is up to the caller's removeAll.
  auto a = rowOf({text(std::string(40000, 'x')), hv(plat::Bytes(70000, 1)), hv(true)});
  ASSERT_TRUE(row(a).err);
  EXPECT_EQ(m_tokens.tokens(), (std::vector<int32_t>{2, 3}));
  // Drops the recorded tokens from the registry and empties the list. Token 1 was never recorded,
  // so it survives.
  m_tokens.removeAll(m_con);
  EXPECT_TRUE(m_tokens.empty());
  ASSERT_EQ(m_con.m_mapDeferredLobs.size(), 1u);
  EXPECT_EQ(lob(1), plat::Bytes{9});
  // Removing again, or a token the database already took, is harmless.
  m_tokens.record(2);
  m_tokens.removeAll(m_con);
  EXPECT_EQ(m_con.m_mapDeferredLobs.size(), 1u);
}

TEST_F(Validate, TemporalValuesWithAndWithoutStatementInfo) {
  const std::string sTimestamp = "2024-01-02 03:04:05.123456";
  ASSERT_EQ(sTimestamp.size(), 26u);
  // A maker and not a list, because validation converts the values in place; the second half needs
  // the original temporal types again.
  auto make = [&] {
    return rowOf({cv(NewCorvantaValueTimestamp(sTimestamp)), cv(NewCorvantaValueDateANSI("2024-01-02")),
                  cv(NewCorvantaNullTime(0)), cv(newCorvantaValue(776, 0, plat::asBytes(" 12")))});
  };

  // Without the flag the same text travels as VARCHAR: the timestamp keeps its 26 characters, and
  // the TIME NULL loses its fixed length of 8 and becomes a VARCHAR NULL of length 0.
  m_rows.m_bSendSIP = false;
  auto a = make();
  auto res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 0).CookedDataType(), 448);
  EXPECT_EQ(at(a, 0).m_abyValue.text(), sTimestamp);
  EXPECT_EQ(at(a, 1).CookedDataType(), 448);
  EXPECT_EQ(at(a, 1).m_abyValue.text(), "2024-01-02");
  EXPECT_EQ(at(a, 2).CookedDataType(), 448);
  EXPECT_FALSE(at(a, 2).Valid());
  EXPECT_EQ(at(a, 2).ByteCount(), 0u);
  EXPECT_EQ(at(a, 3).m_abyValue.text(), " 12");
  EXPECT_EQ(res.value[0], meta(448, 26));
  EXPECT_EQ(res.value[3], meta(448, 3));

  m_rows.m_bSendSIP = true;
  a = make();
  res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 0).CookedDataType(), 764);
  // Precision is the text length and scale the number of fraction digits: 26 characters are 19 up
  // to the seconds, a point and 6 digits. For the interval " 12" a blank and two digits give byte
  // count 3 and interval digits 2.
  EXPECT_EQ(res.value[0], meta(764, 26, 26, 6));
  EXPECT_EQ(res.value[1], meta(748, 10));
  EXPECT_EQ(res.value[2], meta(760, 8, 8, 0));
  EXPECT_EQ(res.value[3], meta(776, 3, 0, 0, 2));
}

TEST_F(Validate, TimeLengthCheckOnlyWithStatementInfo) {
  // TIME text has 8 characters, or 10 to 15 with a fraction. "12:00:00." has the point but no
  // digit, which gives the refused length 9. As VARCHAR the same text passes, since the conversion
  // comes before the length check.
  EXPECT_EQ(rowError({cv(NewCorvantaValueTime("12:00:00."))}), "Parameter 1 SQL data type TIME 760 invalid length 9");
  m_rows.m_bSendSIP = false;
  auto a = rowOf({cv(NewCorvantaValueTime("12:00:00."))});
  ASSERT_FALSE(row(a).err);
  EXPECT_EQ(at(a, 0).CookedDataType(), 448);
  EXPECT_EQ(at(a, 0).ByteCount(), 9u);
}

// --- Checking one value ------------------------------------------------------

TEST_F(Validate, ValueChecks) {
  struct Case {
    CorvantaValue v;
    std::string sError;  // empty: accepted
  };
  // The DECIMAL entries are about the byte width, so 3 and 6 are refused. A NUMBER of 256 bytes
  // would have length 0 if cut to one byte, and must still be too large. The NULL CHAR has no
  // data, yet its announced length is checked. "x" passes as a date, because this check does not
  // read the text of a date.
  const std::vector<Case> aCases = {
      {NewCorvantaValueDecimal(hexBytes("00 00 01"), 0), "Parameter 2 SQL data type DECIMAL 484 invalid length 3"},
      {NewCorvantaValueDecimal(hexBytes("00 00 00 00 00 01"), 0),
       "Parameter 2 SQL data type DECIMAL 484 invalid length 6"},
      {NewCorvantaValueDecimal(plat::Bytes(16, 0), 2), ""},
      {NewCorvantaValueNumber(plat::Bytes(19, 1)), ""},
      {NewCorvantaValueNumber(plat::Bytes(20, 1)), "Parameter 2 SQL data type NUMBER 604 length 20 is too large"},
      {NewCorvantaValueNumber(plat::Bytes(256, 1)), "Parameter 2 SQL data type NUMBER 604 length 256 is too large"},
      {NewCorvantaValueLobDeferred(420, 9), ""},
      {NewCorvantaNullLobDeferred(888), ""},
      {newCorvantaValue(400, 0, plat::Bytes{1}), "Parameter 2 has unsupported SQL data type BLOB 400"},
      {newCorvantaValue(416, 0, plat::Bytes{1}), "Parameter 2 has unsupported SQL data type CLOB 416"},
      {newCorvantaValue(516, 0, plat::Bytes{1}), "Parameter 2 has unsupported SQL data type DATASET STORAGE FORMAT CSV 516"},
      {newCorvantaValue(828, 0, plat::Bytes{1}), "Parameter 2 has unsupported SQL data type unknown 828"},
      {NewCorvantaValueLongVarchar(std::string(65535, 'x')), ""},
      {NewCorvantaValueLongVarchar(std::string(65536, 'x')),
       "Parameter 2 SQL data type LONG VARCHAR 456 length 65536 is too large"},
      {NewCorvantaNullChar(65536), "Parameter 2 SQL data type CHAR 452 length 65536 is too large"},
      {NewCorvantaValueDateANSI("x"), ""},
      {NewCorvantaValuePeriodDate(plat::Bytes(8, 0)), ""},
  };
  for (const Case& c : aCases) {
    // The index passed is 1, counted from 0, which is why the expected messages speak of parameter
    // 2.
    Error err = validateCorvantaValue(m_rows, c.v, 1);
    EXPECT_EQ(err ? message(err) : std::string(), c.sError) << c.v.CookedDataType();
  }
}

TEST_F(Validate, TimeAndIntervalLengths) {
  struct Case {
    uint16_t uCode;
    std::vector<int> anAccepted;
    std::vector<int> anRefused;
  };
  // For TIME (760), 8 is hh:mm:ss and a fraction adds a point and 1 to 6 digits, so 9 is a gap.
  // Codes 768 and 772 are the lengths of 760 and 764 plus 6. For interval 800 the shortest text is
  // like " 9 01:02:03", 11 characters, and the longest is 1 + 4 + 1 + 8 + 7 = 21, with four
  // leading digits and six fraction digits.
  const std::vector<Case> aCases = {
      {760, {8, 10, 15}, {7, 9, 16}},
      {764, {19, 21, 26}, {18, 20, 27}},
      {768, {14, 16, 21}, {13, 15, 22}},
      {772, {25, 27, 32}, {24, 26, 33}},
      {776, {2, 5}, {1, 6}},
      {784, {2, 5}, {1, 6}},
      {788, {2, 5}, {1, 6}},
      {804, {2, 5}, {1, 6}},
      {816, {2, 5}, {1, 6}},
      {780, {5, 8}, {4, 9}},
      {792, {5, 8}, {4, 9}},
      {808, {5, 8}, {4, 9}},
      {796, {8, 11}, {7, 12}},
      {800, {11, 13, 14, 21}, {10, 22}},
      {812, {8, 10, 11, 18}, {7, 19}},
      {820, {5, 7, 8, 15}, {4, 16}},
      {824, {2, 4, 5, 12}, {1, 13}},
  };
  for (const Case& c : aCases) {
    for (int n : c.anAccepted) {
      // The data is a run of the digit 1 with no separators, so what is accepted or refused here
      // depends on the length alone and not on the format.
      Error err = validateCorvantaValue(m_rows, newCorvantaValue(c.uCode, 0, plat::Bytes(n, '1')), 0);
      EXPECT_FALSE(err) << c.uCode << " " << n;
    }
    for (int n : c.anRefused) {
      Error err = validateCorvantaValue(m_rows, newCorvantaValue(c.uCode, 0, plat::Bytes(n, '1')), 0);
      ASSERT_TRUE(err) << c.uCode << " " << n;
      EXPECT_EQ(message(err), plat::Sprintf("Parameter 1 SQL data type %v %v invalid length %v",
                                            dataTypeInfo(c.uCode).sTypeName, c.uCode, n));
    }
  }
}

// --- Folding values into metadata ---------------------------------------------

TEST_F(Validate, MetadataCandidates) {
  struct Case {
    CorvantaValue v;
    escParamDataTypeMetadata d;
    bindMetadata m;
  };
  const escParamDataTypeMetadata none;
  // Some types announce a fixed size whatever the value: JSON 16776192, NUMBER 19 with 128 for
  // precision and scale. A DECIMAL takes its precision from its width, 8 bytes giving 18 and 16
  // giving 38. The interval " 9 01:02:03.45" has 14 characters, scale 2 from ".45" and 1 leading
  // digit. A declaration can raise a field: decl(760, 0, 0, 3) gives scale 3 to a time without a
  // fraction, though its length stays 8.
  const std::vector<Case> aCases = {
      {NewCorvantaValueLobDeferred(404, 1), none, meta(404, 2097088000)},
      {NewCorvantaValueLobDeferred(420, 1), none, meta(420, 2097088000)},
      {NewCorvantaValueLobDeferred(856, 1), none, meta(856, 2097088000)},
      {NewCorvantaValueJson("{}"), none, meta(880, 16776192)},
      {NewCorvantaValueJsonLocator(plat::Bytes(8, 1)), none, meta(884, 16776192)},
      {NewCorvantaNullLobDeferred(888), none, meta(888, 16776192)},
      {NewCorvantaValueVarchar("abc"), decl(448, 100), meta(448, 100)},
      {NewCorvantaValueVarbyte(plat::Bytes(2, 0)), none, meta(688, 2)},
      {NewCorvantaValueLongVarchar("a"), none, meta(456, 32000)},
      {NewCorvantaValueLongVarbyte(plat::Bytes(1, 0)), none, meta(696, 64000)},
      {NewCorvantaValueDecimal(plat::Bytes(8, 0), 3), none, meta(484, 8, 18, 3)},
      {NewCorvantaValueDecimal(plat::Bytes(16, 0), 0), none, meta(484, 16, 38, 0)},
      {NewCorvantaValueNumber(plat::Bytes(3, 1)), none, meta(604, 19, 128, 128)},
      {NewCorvantaValueTime("12:00:00.123456"), none, meta(760, 15, 15, 6)},
      {NewCorvantaValueTime("12:00:00"), decl(760, 0, 0, 3), meta(760, 8, 8, 3)},
      {NewCorvantaValuePeriodDate(plat::Bytes(8, 0)), none, meta(832, 8, 8, 0)},
      {NewCorvantaValuePeriodTimestamp(plat::Bytes(20, 0), 6), none, meta(844, 20, 20, 6)},
      {NewCorvantaValuePeriodTimestampWithTimeZone(plat::Bytes(24, 0), 3), none, meta(848, 24, 24, 3)},
      {newCorvantaValue(800, 0, plat::asBytes(" 9 01:02:03.45")), none, meta(800, 14, 0, 2, 1)},
      {newCorvantaValue(800, 0, plat::asBytes(" 99 01:02:03")), none, meta(800, 12, 0, 0, 2)},
      {newCorvantaValue(776, 0, plat::asBytes(" 12")), decl(776, 0, 0, 0, 4), meta(776, 3, 0, 0, 4)},
      {NewCorvantaValueInteger(1), none, meta(496, 4)},
  };
  for (const Case& c : aCases) {
    // Fresh metadata for each case, since setBindMetadata merges into what it is given and would
    // otherwise carry the last case over.
    bindMetadata m;
    setBindMetadata(m_rows, c.v, m, 0, 0, c.d);
    EXPECT_EQ(m, c.m) << c.v.CookedDataType() << " " << plat::Sprintf("%v", m);
  }

  // Without a statement-information parcel intervals carry no digits.
  m_rows.m_bSendSIP = false;
  bindMetadata m;
  setBindMetadata(m_rows, newCorvantaValue(800, 0, plat::asBytes(" 9 01:02:03.45")), m, 0, 0, none);
  // The scale of the ".45" fraction is dropped along with the digits; what remains is the type and
  // the 14 characters.
  EXPECT_EQ(m, meta(800, 14));
}

TEST_F(Validate, MetadataNeverShrinks) {
  bindMetadata m;
  // Folds one column's values one after another. "12:00:00.123" sets length 12 and scale 3, the
  // shorter time without a fraction changes neither, and the six-digit fraction then raises them
  // to 15 and 6.
  setBindMetadata(m_rows, NewCorvantaValueTime("12:00:00.123"), m, 0, 0, {});
  setBindMetadata(m_rows, NewCorvantaValueTime("12:00:00"), m, 1, 0, {});
  EXPECT_EQ(m, meta(760, 12, 12, 3));
  // Set by hand to show that a later value may widen the other fields without clearing the server
  // type.
  m.m_uServerDataType = 517;
  setBindMetadata(m_rows, NewCorvantaValueTime("12:00:00.123456"), m, 2, 0, {});
  EXPECT_EQ(m, meta(760, 15, 15, 6, 0, 517));
}

// --- Batches -------------------------------------------------------------------

TEST_F(Validate, BatchIsReplacedByConvertedRows) {
  // Validation swaps the BoundBatch for BoundRows inside the same single named value. The metadata
  // covers the column and not a row: VARCHAR lengths 1 and 3 give 3.
  auto a = batchOf({{hv(int32_t(1)), text("a")}, {hv(int32_t(2)), text("bcd")}});
  auto res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(a[0].sName, "");
  EXPECT_EQ(a[0].nOrdinal, 1);
  const BoundRows& rows = std::get<BoundRows>(a[0].value);
  ASSERT_EQ(rows.aRows.size(), 2u);
  for (const auto& row : rows.aRows) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0].nOrdinal, 1);
    EXPECT_EQ(row[1].nOrdinal, 2);
    EXPECT_EQ(row[1].sName, "");
  }
  EXPECT_EQ(hexOf(at(a, 1, 0).m_abyValue), "00 00 00 02");
  EXPECT_EQ(at(a, 1, 1).m_abyValue.text(), "bcd");
  EXPECT_EQ(res.value, (std::vector<bindMetadata>{meta(496, 4), meta(448, 3)}));
}

TEST_F(Validate, ManyBatchRowsKeepEveryValueWhileTheHostRowsAreReleased) {
  // Texts long enough to live in heap blocks, byte arrays and integers: each
  // converted value holds its own bytes once the host row is gone.
  const size_t kRows = 300;
  std::vector<std::vector<HostValue>> aRows;
  for (size_t r = 0; r < kRows; ++r) {
    // Row 0 carries a zero-length byte array, which must remain a present value, and the last
    // column is NULL in every fourth row from row 1 on, so those NULLs meet a type that row 0 has
    // already set.
    aRows.push_back({hv(int32_t(r)), text(std::string(20 + r % 90, char('a' + r % 26))),
                     hv(plat::Bytes(r % 50, uint8_t(r))), r % 4 == 1 ? null() : text("t" + std::to_string(r))});
  }
  auto a = batchOf(std::move(aRows));
  auto res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  ASSERT_EQ(std::get<BoundRows>(a[0].value).aRows.size(), kRows);
  for (size_t r = 0; r < kRows; ++r) {
    ASSERT_EQ(std::get<BoundRows>(a[0].value).aRows[r].size(), 4u);
    EXPECT_EQ(plat::getU32(at(a, r, 0).m_abyValue.data()), uint32_t(r)) << r;
    EXPECT_EQ(at(a, r, 1).m_abyValue.text(), std::string(20 + r % 90, char('a' + r % 26))) << r;
    EXPECT_EQ(at(a, r, 2).m_abyValue.toBytes(), plat::Bytes(r % 50, uint8_t(r))) << r;
    if (r % 4 == 1) {
      EXPECT_FALSE(at(a, r, 3).Valid()) << r;
      EXPECT_EQ(at(a, r, 3).CookedDataType(), 448) << r;
    } else {
      EXPECT_EQ(at(a, r, 3).m_abyValue.text(), "t" + std::to_string(r)) << r;
    }
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::get<BoundRows>(a[0].value).aRows[r][i].nOrdinal, int64_t(i) + 1);
  }
  // The maxima of the generated lengths: 20 + 89 = 109 characters, 49 bytes, and "t299" with 4
  // characters. The NULLs in the last column add nothing.
  EXPECT_EQ(res.value, (std::vector<bindMetadata>{meta(496, 4), meta(448, 109), meta(688, 49), meta(448, 4)}));
}

TEST_F(Validate, BatchShapeErrors) {
  // Batch rows are counted from 1 in messages, and every comparison is against row 1. The column
  // limit applies to a batch as well, where the values are counted per row.
  EXPECT_EQ(batchError({}), "[Error 500] Empty batch contains no rows");
  EXPECT_EQ(batchError({{hv(int32_t(1)), hv(int32_t(2))}, {hv(int32_t(1))}}),
            "[Error 501] Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 1");
  EXPECT_EQ(batchError({std::vector<HostValue>(65536, hv(int8_t(1)))}), "Too many bound parameter values: 65536");

}

TEST_F(Validate, BatchTypesMustAgree) {
  // Types must be identical; a SMALLINT is not widened to INTEGER although it would fit. The
  // second case shows that a typed NULL also counts as its type, where an untyped null() would
  // have been accepted.
  EXPECT_EQ(batchError({{hv(int32_t(1))}, {hv(int16_t(2))}}),
            "[Error 502] Batch row 2 bound parameter 1 type SMALLINT (500) differs from batch row 1 type INTEGER (496)");
  EXPECT_EQ(batchError({{hv(int32_t(1))}, {cv(NewCorvantaNullVarchar())}}),
            "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type INTEGER (496)");
}

TEST_F(Validate, BatchNullsTakeTheParameterType) {
  // A null in a later row is typed from the metadata so far.
  auto a = batchOf({{hv(int32_t(1))}, {null()}});
  auto res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 1, 0).CookedDataType(), 496);
  EXPECT_FALSE(at(a, 1, 0).Valid());
  EXPECT_EQ(at(a, 1, 0).ByteCount(), 4u);
  EXPECT_EQ(res.value[0], meta(496, 4));

  // Earlier NULLs take the type of a later value.
  a = batchOf({{null()}, {null()}, {hv(2.5)}});
  res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  // Both leading NULLs had no type to go by when they were reached. The FLOAT in the third row
  // fixes the type, and the earlier rows are rewritten to it with byte count 8.
  for (size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(at(a, r, 0).CookedDataType(), 480) << r;
    EXPECT_FALSE(at(a, r, 0).Valid());
    EXPECT_EQ(at(a, r, 0).ByteCount(), 8u);
  }
  EXPECT_EQ(res.value[0], meta(480, 8));

  // An interval NULL takes the digits found so far.
  a = batchOf({{cv(newCorvantaValue(776, 0, plat::asBytes(" 12")))}, {null()}});
  res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 1, 0).CookedDataType(), 776);
  EXPECT_EQ(at(a, 1, 0).ByteCount(), 3u);
  EXPECT_EQ(res.value[0], meta(776, 3, 0, 0, 2));
}

TEST_F(Validate, BatchDeferralWalksBackAndIsFollowed) {
  const std::string s10(10, 'a'), s40000(40000, 'b'), s5(5, 'c');
  // Five rows of one column: a short text, a long one, a short one, a typed NULL and an untyped
  // NULL. Deferring a single row must carry over to all of them, since a parameter has one type
  // for the whole batch.
  auto a = batchOf({{text(s10)}, {text(s40000)}, {text(s5)}, {cv(NewCorvantaNullVarchar())}, {null()}});
  auto res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  for (size_t r = 0; r < 5; ++r) EXPECT_EQ(at(a, r, 0).CookedDataType(), 420) << r;
  EXPECT_EQ(res.value[0], meta(420, 2097088000));
  // Row 2 by length, row 1 by the walk back, row 3 following row 2.
  EXPECT_EQ(m_tokens.tokens(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(lob(tokenOf(at(a, 0, 0))), plat::toBytes(s10));
  EXPECT_EQ(lob(tokenOf(at(a, 1, 0))), plat::toBytes(s40000));
  EXPECT_EQ(lob(tokenOf(at(a, 2, 0))), plat::toBytes(s5));
  for (size_t r = 3; r < 5; ++r) {
    EXPECT_FALSE(at(a, r, 0).Valid()) << r;
    EXPECT_EQ(at(a, r, 0).ByteCount(), 4u) << r;
  }

  // Deferred first: the later value follows without a walk back.
  m_tokens = {};
  a = batchOf({{hv(plat::Bytes(64001, 1))}, {hv(plat::Bytes(3, 2))}});
  res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 0, 0).CookedDataType(), 404);
  EXPECT_EQ(at(a, 1, 0).CookedDataType(), 404);
  EXPECT_EQ(m_tokens.tokens(), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(lob(5), plat::Bytes(3, 2));
}

TEST_F(Validate, TokensOfAFailedBatchAreRemoved) {
  // The long second row is deferred and pulls the first row along, which makes two tokens. Then
  // the INTEGER in row 3 fails the type check, and both entries are still registered until
  // removeAll.
  auto a = batchOf({{text("short")}, {text(std::string(40000, 'x'))}, {hv(int32_t(1))}});
  EXPECT_TRUE(batch(a).err);
  EXPECT_EQ(m_tokens.tokens().size(), 2u);
  EXPECT_EQ(m_con.m_mapDeferredLobs.size(), 2u);
  m_tokens.removeAll(m_con);
  EXPECT_TRUE(m_con.m_mapDeferredLobs.empty());
}

TEST_F(Validate, BatchFinalPassPadsAndRescales) {
  // One column for each rule of the final pass: CHAR, BYTE, TIME, DECIMAL, and a DECIMAL whose
  // first row is NULL. The longest value and the largest scale are known only after the last row,
  // so the earlier rows are adjusted at the end.
  auto a = batchOf({
      {cv(NewCorvantaValueChar("abc")), cv(NewCorvantaValueByte(hexBytes("01"))),
       cv(NewCorvantaValueTime("12:00:00")), cv(NewCorvantaValueDecimal(hexBytes("7D"), 2)),
       cv(NewCorvantaNullDecimal(2, 0))},
      {cv(NewCorvantaValueChar("defgh")), cv(NewCorvantaValueByte(hexBytes("01 02 03"))),
       cv(NewCorvantaValueTime("12:00:00.5")), cv(NewCorvantaValueDecimal(hexBytes("07 5B CD 15"), 4)),
       cv(NewCorvantaValueDecimal(hexBytes("00 05"), 1))},
  });
  auto res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  // The fill depends on the type: CHAR and TIME get blanks at the end, BYTE gets zero bytes at the
  // end, and DECIMAL below is widened in front so that its number is unchanged.
  EXPECT_EQ(hexOf(at(a, 0, 0).m_abyValue), "61 62 63 20 20");
  EXPECT_EQ(hexOf(at(a, 0, 1).m_abyValue), "01 00 00");
  EXPECT_EQ(at(a, 0, 2).m_abyValue.text(), "12:00:00  ");
  // 1.25 at scale 4 in the width of precision 9.
  EXPECT_EQ(hexOf(at(a, 0, 3).m_abyValue), "00 00 30 D4");
  EXPECT_EQ(at(a, 0, 3).m_uScale, 4);
  EXPECT_EQ(hexOf(at(a, 1, 3).m_abyValue), "07 5B CD 15");
  EXPECT_EQ(at(a, 0, 4).ByteCount(), 2u);  // a NULL takes the byte count
  EXPECT_EQ(res.value, (std::vector<bindMetadata>{meta(452, 5), meta(692, 3), meta(760, 10, 10, 1),
                                                  meta(484, 4, 9, 4), meta(484, 2, 4, 1)}));
  // Values already long enough are left as they were.
  EXPECT_EQ(hexOf(at(a, 1, 1).m_abyValue), "01 02 03");
}

// A rescaled value longer than every value was: the metadata grows to the
// DECIMAL width that holds it and every value takes that width, so the
// records match the lengths the request announces.
TEST_F(Validate, BatchRescaleWidensTheParameter) {
  auto a = batchOf({{cv(NewCorvantaValueDecimal(hexBytes("27 0F"), 0))},  // 9999
                    {cv(NewCorvantaValueDecimal(hexBytes("05"), 1))},     // 0.5
                    {cv(NewCorvantaNullDecimal(2, 0))}});
  // At scale 1 the 9999 becomes 99990, which does not fit the 2 bytes that were the widest so far.
  // The column grows to 4 bytes with precision 9, and the 0.5 and the NULL must follow.
  auto res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(hexOf(at(a, 0, 0).m_abyValue), "00 01 86 96");  // 9999.0
  EXPECT_EQ(hexOf(at(a, 1, 0).m_abyValue), "00 00 00 05");
  EXPECT_EQ(at(a, 2, 0).ByteCount(), 4u);
  EXPECT_EQ(res.value[0], meta(484, 4, 9, 1));
}

TEST_F(Validate, BatchRescaleBeyond38Digits) {
  // The first value is 10 to the power 37, which has 38 digits. The scale 1 of the second row
  // would make it 39, over the DECIMAL maximum. The error names row 1, the value that cannot be
  // rescaled, and not the row that asked for the scale.
  auto a = batchOf({{cv(NewCorvantaValueDecimal(hexBytes("07 85 EE 10 D5 DA 46 D9 00 F4 36 A0 00 00 00 00"), 0))},
                    {cv(NewCorvantaValueDecimal(hexBytes("05"), 1))}});
  auto res = batch(a);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(message(res.err), "Batch row 1 bound parameter 1 is an invalid value");
  EXPECT_THAT(res.err.text(), HasSubstr("Desired scale 1 is too large for decimal value"));
}

// --- CSV chunks ----------------------------------------------------------------

TEST_F(Validate, ChunkDeferralSpreadsToTheWholeColumn) {
  // The long value stands in the second row, so the first is deferred by going back and the third
  // by following. The NULL takes the type but no token, which leaves three tokens for four rows.
  auto a = chunkOf({{NewCorvantaValueVarchar("a"), NewCorvantaValueVarchar("x")},
                    {NewCorvantaValueVarchar(std::string(40000, 'b')), NewCorvantaValueVarchar("y")},
                    {NewCorvantaValueVarchar("c"), NewCorvantaNullVarchar()},
                    {NewCorvantaNullVarchar(), NewCorvantaValueVarchar("zz")}});
  auto res = chunk(a);
  ASSERT_FALSE(res.err) << res.err.text();
  for (size_t r = 0; r < 4; ++r) EXPECT_EQ(at(a, r, 0).CookedDataType(), 420) << r;
  EXPECT_TRUE(at(a, 0, 0).Valid());
  EXPECT_EQ(lob(tokenOf(at(a, 0, 0))), plat::Bytes{'a'});
  EXPECT_EQ(lob(tokenOf(at(a, 2, 0))), plat::Bytes{'c'});
  EXPECT_FALSE(at(a, 3, 0).Valid());
  EXPECT_EQ(at(a, 3, 0).ByteCount(), 4u);
  EXPECT_EQ(m_tokens.tokens().size(), 3u);
  // The other column keeps its VARCHARs; its NULL has no length.
  EXPECT_EQ(at(a, 3, 1).CookedDataType(), 448);
  EXPECT_EQ(res.value, (std::vector<bindMetadata>{meta(420, 2097088000), meta(448, 2)}));
}

TEST_F(Validate, ChunkIgnoresAStoppedWalk) {
  auto a = chunkOf({{NewCorvantaValueInteger(1)}, {NewCorvantaValueVarchar("x")},
                    {NewCorvantaValueLongVarchar(std::string(32001, 'l'))}});
  // A chunk accepts what a batch refuses: differing types in one column bring no Error 502. LONG
  // VARCHAR is treated differently too, since in a single row 32001 characters stay type 456.
  auto res = chunk(a);
  ASSERT_FALSE(res.err) << res.err.text();
  // Any long value becomes a deferred CLOB, whatever its type; the walk
  // back defers the VARCHAR before it and stops at the INTEGER, which
  // keeps the metadata.
  EXPECT_EQ(at(a, 2, 0).CookedDataType(), 420);
  EXPECT_EQ(at(a, 1, 0).CookedDataType(), 420);
  EXPECT_EQ(at(a, 0, 0).CookedDataType(), 496);
  EXPECT_EQ(m_tokens.tokens().size(), 2u);
  EXPECT_EQ(res.value[0], meta(496, 4));
}

TEST_F(Validate, ChunkShape) {
  auto a = chunkOf({std::vector<CorvantaValue>(65536, NewCorvantaNullVarchar())});
  EXPECT_EQ(message(chunk(a).err), "Too many bound parameter values: 65536");
  // A plain row in place of a chunk is turned down by the host type of its first value, before any
  // value is converted.
  std::vector<NamedValue> aNotChunk = rowOf({text("x")});
  EXPECT_EQ(message(chunk(aNotChunk).err), "Parameter 1 is unexpected host data type string");
}

// --- Declared parameter types -------------------------------------------------

TEST_F(Validate, DeclaredTypesConvertFirst) {
  // The map is keyed by the parameter number, counted from 1, so this declares the second value.
  // Precision 18 means 8 bytes, and "1.5" at scale 2 is stored as 150, hex 96. The first value has
  // no declaration and stays VARCHAR.
  m_rows.m_mapParameterDataTypes[2] = decl(484, 0, 18, 2);
  auto a = rowOf({text("x"), text("1.5")});
  auto res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 0).CookedDataType(), 448);
  EXPECT_EQ(hexOf(at(a, 1).m_abyValue), "00 00 00 00 00 00 00 96");
  EXPECT_EQ(res.value[1], meta(484, 8, 18, 2));

  // The generic layer's nullable records count as their value.
  a = rowOf({text("x"), BoundValue(NullString{"2.5", true})});
  res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(hexOf(at(a, 1).m_abyValue), "00 00 00 00 00 00 00 FA");
  // An absent record still takes the declared type: a DECIMAL NULL with the 8 bytes of precision
  // 18, where without a declaration it would be a VARCHAR NULL of length 0.
  a = rowOf({text("x"), BoundValue(NullString{})});
  res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 1).CookedDataType(), 484);
  EXPECT_EQ(at(a, 1).ByteCount(), 8u);
}

TEST_F(Validate, DeclaredTypeErrors) {
  // Two values are bound but number 3 is declared. The numbers are checked against the parameter
  // count, for a batch against the columns of its row.
  m_rows.m_mapParameterDataTypes[3] = decl(448);
  EXPECT_EQ(rowError({text("a"), text("b")}),
            "Parameter number 3 specified in the corvanta_parameter escape function exceeds the parameter count 2");
  EXPECT_EQ(batchError({{text("a"), text("b")}}),
            "Parameter number 3 specified in the corvanta_parameter escape function exceeds the parameter count 2");
  // Number 3 must go first, or the count error would hide the conversion errors tested next.
  m_rows.m_mapParameterDataTypes.clear();
  // Declared INTEGER takes integers and does not parse text, so even "5" is refused. Declared
  // DECIMAL does parse text, so there the error is about the content "abc" and not about the host
  // type.
  m_rows.m_mapParameterDataTypes[1] = decl(496);
  EXPECT_EQ(rowError({text("5")}), "Parameter 1, INTEGER value must be a 64-bit signed integer not string");
  m_rows.m_mapParameterDataTypes[1] = decl(484, 0, 9, 2);
  EXPECT_EQ(rowError({text("abc")}), "Parameter 1 is an invalid value");
}

TEST_F(Validate, DeclaredDatasetIsDeferredAndRecorded) {
  // Declared 512 is sent as a deferred value of type 404 even at 3 bytes, far below the 64000
  // limit. The declared type survives as the server type in the metadata, with its lowest bit set:
  // 513.
  m_rows.m_mapParameterDataTypes[1] = decl(512);
  auto a = rowOf({hv(plat::Bytes{1, 2, 3})});
  auto res = row(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(at(a, 0).CookedDataType(), 404);
  EXPECT_EQ(res.value[0], meta(404, 2097088000, 0, 0, 0, 513));
  EXPECT_EQ(m_tokens.tokens(), (std::vector<int32_t>{1}));
  EXPECT_EQ(lob(1), (plat::Bytes{1, 2, 3}));
}

TEST_F(Validate, DeclaredTypesApplyToEveryBatchRow) {
  // Precision 9 fits 4 bytes, so "1.5" is 150 (96) and "2.25" is 225 (E1), both at scale 2. The
  // untyped NULL is given the declared DECIMAL too, with the same 4 bytes.
  m_rows.m_mapParameterDataTypes[1] = decl(484, 0, 9, 2);
  auto a = batchOf({{text("1.5")}, {text("2.25")}, {null()}});
  auto res = batch(a);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(hexOf(at(a, 0, 0).m_abyValue), "00 00 00 96");
  EXPECT_EQ(hexOf(at(a, 1, 0).m_abyValue), "00 00 00 E1");
  EXPECT_EQ(at(a, 2, 0).CookedDataType(), 484);
  EXPECT_EQ(at(a, 2, 0).ByteCount(), 4u);
  EXPECT_EQ(res.value[0], meta(484, 4, 9, 2));
}

// --- Bare rows -------------------------------------------------------------------

// Everything a converted value carries onto the wire and into the metadata.
std::string describe(const CorvantaValue& v) {
  // Joins the fields with slashes so that one string comparison covers them all and a failure
  // prints the difference. INTEGER 7 reads 1/496/0/4/00 00 00 07. A value that carries an error
  // gets "/error" at the end.
  return std::to_string(v.m_bPresent) + "/" + std::to_string(v.m_uCookedDataType) + "/" +
         std::to_string(v.m_uScale) + "/" + std::to_string(v.ByteCount()) + "/" + hexOf(v.m_abyValue) +
         (v.Err() ? "/error" : "");
}

// The same batch validated into named rows and into bare rows: the same
// values, metadata, errors (text and batch row number) and deferred
// tokens. Rows are made twice by the case's maker, as each walk consumes
// its batch.
TEST_F(Validate, BareRowsMatchNamedRows) {
  using rowsMaker = std::vector<std::vector<HostValue>> (*)();
  // The maker is a plain function pointer, which works because the lambdas below capture nothing.
  // A case that needed a captured variable would not convert to it.
  struct testCase {
    const char* sName;
    rowsMaker make;
    const char* sError;  // "" for none
  };
  static const testCase aCases[] = {
      {"plain values and later NULLs",
       [] {
         return std::vector<std::vector<HostValue>>{{hv(int32_t(1)), text("a"), hv(1.5), hv(plat::Bytes{1, 2})},
                                                    {null(), text("bcd"), null(), null()},
                                                    {hv(int32_t(3)), null(), hv(2.5), hv(plat::Bytes{3})}};
       },
       ""},
      {"a first NULL takes the later type",
       [] { return std::vector<std::vector<HostValue>>{{null(), hv(int64_t(1))}, {hv(int16_t(2)), hv(int64_t(2))}}; },
       ""},
      {"deferral walks back and is followed",
       [] {
         return std::vector<std::vector<HostValue>>{
             {text(std::string(10, 'a'))}, {text(std::string(40000, 'b'))}, {text("ccccc")}, {null()}};
       },
       ""},
      {"padding and rescaling",
       [] {
         return std::vector<std::vector<HostValue>>{
             {cv(NewCorvantaValueChar("abc")), cv(NewCorvantaValueDecimal(hexBytes("27 0F"), 0))},
             {cv(NewCorvantaValueChar("defgh")), cv(NewCorvantaValueDecimal(hexBytes("05"), 1))},
             {cv(NewCorvantaNullChar(1)), cv(NewCorvantaNullDecimal(2, 0))}};
       },
       ""},
      {"a differing type in the last of many rows",
       [] {
         std::vector<std::vector<HostValue>> a;
         // Rows 1 to 2999 agree, so the one appended after the loop is row 3000. The expected
         // number checks that the row count stays right deep into a large batch.
         for (int32_t r = 1; r < 3000; ++r) a.push_back({hv(r), text("row " + std::to_string(r))});
         a.push_back({hv(int16_t(3000)), text("row 3000")});
         return a;
       },
       "[Error 502] Batch row 3000 bound parameter 1 type SMALLINT (500) differs from batch row 1 type INTEGER (496)"},
      {"of several bad rows the first is named",
       [] {
         std::vector<std::vector<HostValue>> a;
         for (int32_t r = 1; r <= 3000; ++r) {
           // Row 1000 has a wrong type and row 2500 a missing value. The type error must win
           // because its row comes first, so a walk that checked all row lengths up front would
           // report the wrong one.
           if (r == 1000) a.push_back({hv(int32_t(r)), hv(1.0)});
           else if (r == 2500) a.push_back({hv(int32_t(r))});
           else a.push_back({hv(int32_t(r)), text("x")});
         }
         return a;
       },
       "[Error 502] Batch row 1000 bound parameter 2 type FLOAT (480) differs from batch row 1 type VARCHAR (448)"},
      {"a row of another length",
       [] { return std::vector<std::vector<HostValue>>{{hv(int32_t(1)), hv(int32_t(2))}, {hv(int32_t(1))}}; },
       "[Error 501] Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 1"},
      {"an invalid value",
       [] {
         // The bad value sits in row 2, yet the message names only the parameter. An error of the
         // final pass does name the row, as in BatchRescaleBeyond38Digits.
         return std::vector<std::vector<HostValue>>{
             {hv(int32_t(1))}, {cv(newCorvantaValueError(Error::New("bad digits in \"1x\"")))}};
       },
       "Parameter 1 is an invalid value"},
  };
  for (const testCase& tc : aCases) {
    SCOPED_TRACE(tc.sName);
    // Each walk records into its own list, while both register on the one connection. The counts
    // can therefore be compared, but the token numbers cannot.
    deferredLobTokens namedTokens, bareTokens;
    auto aNamed = batchOf(tc.make());
    auto aBare = batchOf(tc.make());
    auto named = validateBatchValues(m_rows, aNamed, namedTokens, 1);
    auto bare = validateBatchValuesBare(m_rows, aBare, bareTokens, 1);
    EXPECT_EQ(bareTokens.tokens().size(), namedTokens.tokens().size());
    // Both lists are emptied before the outcome is looked at, so an error case that leaves by
    // continue does not pass its registered bytes on to the next case.
    namedTokens.removeAll(m_con);
    bareTokens.removeAll(m_con);
    // Tests the first character: an empty text means success is expected. After an error just the
    // messages are compared, not the state of the half-converted batches.
    if (*tc.sError) {
      ASSERT_TRUE(named.err);
      ASSERT_TRUE(bare.err);
      EXPECT_EQ(message(named.err), tc.sError);
      EXPECT_EQ(message(bare.err), tc.sError);
      continue;
    }
    ASSERT_FALSE(named.err) << named.err.text();
    ASSERT_FALSE(bare.err) << bare.err.text();
    EXPECT_EQ(bare.value, named.value);
    EXPECT_EQ(aBare[0].sName, "");
    EXPECT_EQ(aBare[0].nOrdinal, 1);
    // The two walks leave different containers: the named one a BoundRows, the bare one the
    // original BoundBatch with its HostValues overwritten by typed values. The ordinals exist only
    // in the first, so they are not compared.
    const auto& aaNamed = std::get<BoundRows>(aNamed[0].value).aRows;
    const auto& aaBare = std::get<BoundBatch>(aBare[0].value).aRows;
    ASSERT_EQ(aaBare.size(), aaNamed.size());
    for (size_t r = 0; r < aaNamed.size(); ++r) {
      ASSERT_EQ(aaBare[r].size(), aaNamed[r].size()) << r;
      // Room for the one value the caller appends, as in named rows.
      EXPECT_GE(aaBare[r].capacity(), aaBare[r].size() + 1) << r;
      for (size_t i = 0; i < aaNamed[r].size(); ++i) {
        // get_if gives null if the element still holds its host type, so this also proves that
        // every value was converted.
        const CorvantaValue* p = std::get_if<CorvantaValue>(&aaBare[r][i]);
        ASSERT_NE(p, nullptr) << r << "," << i;
        // Deferred values hold token numbers, which differ between the runs.
        if (isDeferredLobType(p->CookedDataType()) && p->Valid()) {
          EXPECT_EQ(p->CookedDataType(), aaNamed[r][i].value.corvantaValue()->CookedDataType());
          continue;
        }
        EXPECT_EQ(describe(*p), describe(*aaNamed[r][i].value.corvantaValue())) << r << "," << i;
      }
    }
  }
}

TEST_F(Validate, BareRowsLogAsNamedRows) {
  m_con.m_params.M_uLog = 3;  // TRACE and DEBUG
  auto a = batchOf({{text("short")}, {text(std::string(40000, 'x'))}});
  testing::internal::CaptureStdout();
  auto res = validateBatchValuesBare(m_rows, a, m_tokens, 1);
  // The capture has to end before the first ASSERT, because a failing ASSERT leaves the test at
  // once and stdout would stay redirected.
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(res.err) << res.err.text();
  // The bare walk logs under the name validateBatchValues as well, so the log alone does not tell
  // which of the two ran.
  EXPECT_THAT(sOut, HasSubstr("> enter validateBatchValues "));
  EXPECT_THAT(sOut, HasSubstr("< leave validateBatchValues "));
  EXPECT_THAT(sOut, HasSubstr("validateBatchValues: Updating data type: row=0 col=0 new uCookedDataType=420 old "
                              "uCookedDataType=448 new uByteCount 4 new uScale 0\n"));
}

// --- Log lines -----------------------------------------------------------------

TEST_F(Validate, LogLines) {
  m_con.m_params.M_uLog = 3;  // TRACE and DEBUG
  // The short first row is there to cause the walk back: it starts as VARCHAR 448 and is changed
  // to 420 when the second row is deferred. Rows and columns in the log count from 0, unlike those
  // in error messages.
  auto a = batchOf({{text("short")}, {text(std::string(40000, 'x'))}});
  testing::internal::CaptureStdout();
  auto res = batch(a);
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_THAT(sOut, HasSubstr("> enter validateBatchValues "));
  EXPECT_THAT(sOut, HasSubstr("< leave validateBatchValues "));
  // Names the host type, as it was before the conversion.
  EXPECT_THAT(sOut, HasSubstr("validateBatchValues: iParam=0 TypeOf=string\n"));
  EXPECT_THAT(sOut, HasSubstr("validateBatchValues: Updating data type: row=0 col=0 new uCookedDataType=420 old "
                              "uCookedDataType=448 new uByteCount 4 new uScale 0\n"));
  // The value check runs on the converted value, so the logged length is the 4 bytes of the token
  // and not the 40000 characters. The metadata line below carries the announced maximum instead.
  EXPECT_THAT(sOut, HasSubstr("validateCorvantaValue: iParam=0 uCookedDataType=420 sTypeName=CLOB ByteCount=4\n"));
  EXPECT_THAT(sOut, HasSubstr("{420 421 2097088000 0 0 0 0}\n"));
}

}  // namespace
}  // namespace corvantasql
