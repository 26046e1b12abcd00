// A bound batch end to end, as a host binds it: the bind-value stream in
// both byte orders decoded into rows, the batch validated and typed, the
// Start message composed. Every case's outcome (the message bytes, the
// deferred values registered, the rows a load session placed, or the
// first line of the error) is compared whole against a recorded outcome in
// data/bind_batch_golden.txt, so that reworking any of the three stages
// for speed cannot change a byte that goes to the database or a word of an
// error. The table covers every bindable tag, NULLs of every type, NULLs
// before the first value, decimals and time texts that the final pass
// rescales and pads, deferred texts and byte arrays (first and later),
// declared parameter types, the session kinds and modes, and the errors of
// each stage.
//
// To record the outcomes again after a deliberate change of the wire form:
//   CVT_WRITE_BIND_GOLDEN=<file> build/asan/tests/bind_batch_equivalence_test
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/data_parcels.h"
#include "corvantasql/request/request_message.h"
#include "marvek/value_stream.h"
#include "rows_fixture.h"
#include "value_test_util.h"

namespace corvantasql {
namespace {

using testutil::hexOf;

// One element of the stream, written in either byte order.
using Element = std::function<void(plat::Bytes&, bool)>;
using Row = std::vector<Element>;

Element I(int32_t n) {
  return [n](plat::Bytes& ab, bool le) { serializeInt(ab, n, le); };
}
Element L(int64_t n) {
  return [n](plat::Bytes& ab, bool le) { serializeLong(ab, n, le); };
}
Element D(double f) {
  return [f](plat::Bytes& ab, bool le) { serializeDouble(ab, f, le); };
}
Element S(std::string s) {
  return [s](plat::Bytes& ab, bool le) { serializeString(ab, s, le); };
}
Element B(plat::Bytes aby) {
  return [aby](plat::Bytes& ab, bool le) { serializeBytes(ab, aby, le); };
}
Element T(uint8_t uTag, std::string s) {
  return [uTag, s](plat::Bytes& ab, bool le) { serializeCharacterValue(ab, uTag, s, le); };
}
Element M(std::string s) { return T(kTagNumber, std::move(s)); }
Element U(std::string s) { return T(kTagDate, std::move(s)); }
Element V(std::string s) { return T(kTagTime, std::move(s)); }
Element W(std::string s) { return T(kTagTimeWithTimeZone, std::move(s)); }
Element X(std::string s) { return T(kTagTimestamp, std::move(s)); }
Element Y(std::string s) { return T(kTagTimestampWithTimeZone, std::move(s)); }
Element N() {
  return [](plat::Bytes& ab, bool) { serializeNull(ab); };
}
// Raw bytes appended as they are (broken streams).
Element Raw(plat::Bytes aby) {
  return [aby](plat::Bytes& ab, bool) { ab.insert(ab.end(), aby.begin(), aby.end()); };
}

plat::Bytes streamOf(const std::vector<Row>& aRows, bool le, bool bFinalZ = true) {
  plat::Bytes ab;
  for (const Row& row : aRows) {
    for (const Element& e : row) e(ab, le);
    serializeTerminator(ab);
  }
  if (bFinalZ) serializeTerminator(ab);
  return ab;
}

// The rows object's settings of a case.
struct Setup {
  bool bSendSIP = true;
  bool bUseLOB = false;
  std::string sPartition;  // empty: an ordinary session
  uint32_t uRequestLimit = 1 << 20;
  ParameterDataTypeMap mapDeclared;
};

struct Case {
  std::string sName;
  std::vector<Row> aRows;
  Setup setup;
  bool bFinalZ = true;
};

std::string rpad(std::string s, size_t n) {
  while (s.size() < n) s += "abcdefgh"[s.size() % 8];
  return s.substr(0, n);
}

// Rows of the benchmark's shape: ten columns of mixed types with NULLs.
std::vector<Row> benchRows(size_t nRows) {
  std::vector<Row> a;
  char ac[64];
  for (size_t k = 0; k < nRows; ++k) {
    const int64_t i = int64_t(k);
    Row r;
    r.push_back(I(int32_t(i)));
    r.push_back(L(i * 1000003));
    std::snprintf(ac, sizeof ac, "%lld.%02lld", (long long)(i * 7 / 100), (long long)(i * 7 % 100));
    r.push_back(i % 11 == 5 ? N() : M(ac));
    r.push_back(i % 7 == 3 ? N() : D(double(i) / 3));
    r.push_back(S("name-" + std::to_string(i)));
    r.push_back(S(rpad("row " + std::to_string(i) + " ", size_t(8 + i * 37 % 80))));
    const int nDay = int(i % 9000);
    std::snprintf(ac, sizeof ac, "%04d-%02d-%02d", 2000 + nDay / 360, 1 + nDay / 30 % 12, 1 + nDay % 28);
    r.push_back(U(ac));
    std::snprintf(ac, sizeof ac, "2020-%02d-%02d %02d:%02d:%02d.%06d", int(1 + i % 12), int(1 + i % 28),
                  int(i % 24), int(i % 60), int(i * 7 % 60), int(i * 12347 % 1000000));
    r.push_back(X(ac));
    r.push_back(I(int32_t(i % 30000)));
    r.push_back(i % 3 == 0 ? N() : S("tag" + std::to_string(i % 1000)));
    a.push_back(std::move(r));
  }
  return a;
}

std::vector<Case> cases() {
  std::vector<Case> a;
  const std::string sLongText(32001, 'x');
  const std::string sEdgeText(32000, 'y');
  const plat::Bytes abyLong(64001, 0xAB);
  const plat::Bytes abyEdge(64000, 0xCD);
  const Row everyType = {I(-7),
                         L(-9000000000LL),
                         D(2.5),
                         S("text"),
                         B({0x00, 0xFF, 0x10}),
                         M("123.45"),
                         M("-0.000001"),
                         U("2024-01-31"),
                         V("12:34:56"),
                         V("12:34:56.123"),
                         W("12:34:56+05:30"),
                         X("2024-01-31 12:34:56.123456"),
                         X("2024-01-31 12:34:56"),
                         Y("2024-01-31 12:34:56.5-08:00"),
                         N()};
  const Row everyTypeAgain = {I(2147483647), L(std::numeric_limits<int64_t>::min()), D(-0.0), S(""), B({}),
                              M("99999.99"), M("5"), U("1900-01-01"), V("00:00:00"), V("23:59:59.999999"),
                              W("00:00:00-12:00"), X("1999-12-31 23:59:59.9"), X("0001-01-01 00:00:00"),
                              Y("2000-02-29 00:00:00.000001+14:00"), S("after null")};
  Row everyNull(everyType.size());
  for (auto& e : everyNull) e = N();

  a.push_back({"every type", {everyType}, {}});
  a.push_back({"every type, three rows with NULLs", {everyType, everyNull, everyTypeAgain}, {}});
  a.push_back({"NULLs before the first value of every type", {everyNull, everyNull, everyType, everyTypeAgain}, {}});
  a.push_back({"only NULLs", {everyNull, everyNull}, {}});
  {
    Setup s;
    s.bSendSIP = false;
    a.push_back({"every type, no statement information", {everyType, everyNull, everyTypeAgain}, s});
    a.push_back({"NULLs first, no statement information", {everyNull, everyType}, s});
    s.bUseLOB = true;
    a.push_back({"every type, LOB mode, no statement information", {everyType, everyNull, everyTypeAgain}, s});
  }
  {
    Setup s;
    s.bUseLOB = true;
    a.push_back({"every type, LOB mode", {everyType, everyNull, everyTypeAgain}, s});
  }
  a.push_back({"numbers and specials",
               {{I(0), L(0), D(1e308), M("0"), M("-12345678901234567890.123456789")},
                {I(-2147483647 - 1), L(std::numeric_limits<int64_t>::max()), D(-1e-308), M("100000"), M("7")},
                {I(1), L(-1), D(std::numeric_limits<double>::infinity()), M("-0.5"), N()}},
               {}});
  a.push_back({"decimals rescaled and widened",
               {{M("1.5")}, {M("123456789.123")}, {N()}, {M("-0.001")}, {M("99")}, {M("-99999999999.9")}},
               {}});
  a.push_back({"decimal widened past 18 digits",
               {{M("12345678901234567.8")}, {M("0.001")}, {M("-1")}},
               {}});
  a.push_back({"time texts padded",
               {{X("2024-01-31 12:34:56"), V("01:02:03"), Y("2024-01-31 12:34:56+00:00"), W("01:02:03+01:00")},
                {X("2024-01-31 12:34:56.1"), V("01:02:03.12"), Y("2024-01-31 12:34:56.123+00:00"),
                 W("01:02:03.1+01:00")},
                {N(), N(), N(), N()},
                {X("2024-01-31 12:34:56.123456"), V("01:02:03.123456"), Y("2024-01-31 12:34:56.123456+00:00"),
                 W("01:02:03.123456+01:00")}},
               {}});
  a.push_back({"texts of varied length and UTF-8",
               {{S("a"), S("\xC3\xA9t\xC3\xA9"), B({1})},
                {S(std::string(300, 'q')), S(""), B(plat::Bytes(300, 7))},
                {N(), S("\xE2\x82\xAC"), N()}},
               {}});
  a.push_back({"deferred text first, short ones follow", {{S(sLongText)}, {S("short")}, {N()}, {S(sEdgeText)}}, {}});
  a.push_back({"short texts, then a deferred one walks back", {{S("short")}, {N()}, {S(sEdgeText)}, {S(sLongText)}}, {}});
  a.push_back({"deferred bytes first, short ones follow", {{B(abyLong)}, {B({1, 2})}, {N()}}, {}});
  a.push_back({"short bytes, then deferred ones walk back", {{B({1, 2})}, {N()}, {B(abyEdge)}, {B(abyLong)}}, {}});
  {
    Setup s;
    s.bUseLOB = true;
    a.push_back({"deferred text, LOB mode", {{S(sLongText), I(1)}, {S("x"), I(2)}}, s});
  }
  a.push_back({"bench rows", benchRows(40), {}});
  {
    Setup s;
    s.bSendSIP = false;
    a.push_back({"bench rows, no statement information", benchRows(12), s});
  }
  {
    Setup s;
    s.mapDeclared[1] = escParamDataTypeMetadata{TYPE_CHAR, 0, 10, 0, 0};
    s.mapDeclared[2] = escParamDataTypeMetadata{TYPE_VARCHAR, 0, 100, 0, 0};
    a.push_back({"declared CHAR and VARCHAR", {{S("abc"), S("x")}, {S("abcdefg"), N()}, {N(), S("yz")}}, s});
  }
  {
    Setup s;
    s.mapDeclared[1] = escParamDataTypeMetadata{TYPE_DECIMAL, 0, 0, 10, 3};
    s.mapDeclared[2] = escParamDataTypeMetadata{TYPE_TIMESTAMP, 0, 0, 0, 6};
    a.push_back({"declared DECIMAL and TIMESTAMP",
                 {{S("1.5"), S("2024-01-31 12:34:56")}, {S("7"), N()}, {N(), S("2024-01-31 12:34:56.123")}},
                 s});
  }
  {
    Setup s;
    s.mapDeclared[2] = escParamDataTypeMetadata{TYPE_BIGINT, 0, 0, 0, 0};
    a.push_back({"declared BIGINT", {{I(1), L(2)}, {I(3), N()}}, s});
  }
  {
    Setup s;
    s.sPartition = "BULKFILL";
    s.uRequestLimit = 200;
    a.push_back({"load session, budget stops the walk", benchRows(6), s});
  }
  {
    Setup s;
    s.sPartition = "EXPORT";
    a.push_back({"export session", {{I(1), S("a")}, {I(2), N()}}, s});
  }

  // Errors of each stage.
  a.push_back({"error: empty batch", {}, {}});
  a.push_back({"error: rows of different length", {{I(1), I(2)}, {I(3)}}, {}});
  a.push_back({"error: type differs from row 1", {{I(1), S("a")}, {I(2), I(3)}}, {}});
  a.push_back({"error: type differs after NULLs", {{N(), S("a")}, {N(), S("b")}, {S("c"), L(3)}}, {}});
  a.push_back({"error: number text", {{M("1.5")}, {M("abc")}}, {}});
  a.push_back({"error: time text length", {{V("12:34:56")}, {V("1")}}, {}});
  a.push_back({"error: timestamp text length", {{X("2024")}}, {}});
  a.push_back({"decimal of 38 digits meets a scale",
               {{M("12345678901234567890123456789012345678")}, {M("0.1")}},
               {}});
  a.push_back({"error: declared parameter beyond the count",
               {{I(1)}},
               {true, false, "", 1 << 20, {{3, escParamDataTypeMetadata{TYPE_INTEGER, 0, 0, 0, 0}}}}});
  a.push_back({"error: declared type refuses the value",
               {{S("not a number")}},
               {true, false, "", 1 << 20, {{1, escParamDataTypeMetadata{TYPE_INTEGER, 0, 0, 0, 0}}}}});
  a.push_back({"error: request larger than the limit",
               benchRows(20),
               {true, false, "", 2000, {}}});
  a.push_back({"error: load session's first row does not fit",
               {{S(std::string(400, 'z'))}},
               {true, false, "BULKFILL", 200, {}}});
  {
    Row wide(65536);
    for (auto& e : wide) e = N();
    a.push_back({"error: too many values in a row", {wide}, {}});
  }
  a.push_back({"error: stream cut short", {{I(1), I(2)}}, {}, false});
  a.push_back({"error: unknown tag", {{I(1), Raw({'Q'})}}, {}});
  a.push_back({"error: negative count", {{I(1), Raw({'S', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}}, {}});
  a.push_back({"error: count past the end", {{Raw({'S', 0, 0, 0, 0, 0, 0, 0, 0x7F})}}, {}, false});
  a.push_back({"error: payload cut short", {{Raw({'I', 0, 0})}}, {}, false});
  a.push_back({"error: 64-bit integer text", {{Raw({'L', 3, 0, 0, 0, 0, 0, 0, 0, '1', '2', 'x'})}}, {}});
  return a;
}

class BindBatchEquivalence : public rows_test::RowsFixture {
 protected:
  void SetUp() override {
    RowsFixture::SetUp();
    m_rows.m_sNativeSQL = "INSERT INTO t VALUES (?)";
    m_rows.m_uResponseLimit = 0xFFFF;
    m_rows.m_bProcessingBatchRequest = true;
  }

  // The session and request as the case sets them up.
  void prepare(const Case& c) {
    m_con.m_params.M_sPartition = c.setup.sPartition.empty() ? "SYK/SQL" : c.setup.sPartition;
    m_rows.m_bSendSIP = c.setup.bSendSIP;
    m_rows.m_bUseLOB = c.setup.bUseLOB;
    m_rows.m_uRequestLimit = c.setup.uRequestLimit;
    m_rows.m_mapParameterDataTypes = c.setup.mapDeclared;
    m_con.m_nBulkfillCurrentRow = -1;
    m_con.m_nDeferredLobToken = 0;
  }

  // The whole outcome of one case in one byte order, as one line of text.
  std::string outcome(const Case& c, bool le) {
    prepare(c);

    const plat::Bytes abStream = streamOf(c.aRows, le, c.bFinalZ);
    plat::Result<BindRows> decoded = deserializeBindValues(plat::ByteView(abStream), le);
    if (decoded.err) return "decode error: " + firstLine(decoded.err);

    std::vector<NamedValue> aValues(1);
    aValues[0].nOrdinal = 1;
    aValues[0].value = BoundValue(BoundBatch{std::move(decoded.value)});
    deferredLobTokens tokens;
    plat::Result<std::vector<bindMetadata>> meta = validateBatchValues(m_rows, aValues, tokens);
    std::string sTokens = deferred(tokens);
    tokens.removeAll(m_con);
    if (meta.err) return "validate error: " + firstLine(meta.err) + sTokens;
    plat::Result<plat::Bytes> m = composeStartMessage(m_rows, aValues, meta.value, true);
    if (m.err) return "compose error: " + firstLine(m.err) + sTokens;
    std::string s = "message " + hexOf(m.value) + sTokens;
    if (m_con.m_nBulkfillCurrentRow != 0) s += " rows placed " + std::to_string(m_con.m_nBulkfillCurrentRow);
    return s;
  }

  // The outcome of a batch composed in one go: the Start message of all
  // its rows, as the general way's outcome reads.
  std::string composedOutcome(const Case& c, const composedBatch& composed, size_t nRows) {
    EXPECT_EQ(composed.size(), nRows) << c.sName;
    plat::Result<plat::Bytes> m =
        composeStartMessage(m_rows, boundBatch(composed, 0, composed.size()), composed.aMetadata, true);
    if (m.err) return "compose error: " + firstLine(m.err);
    std::string s = "message " + hexOf(m.value);
    if (m_con.m_nBulkfillCurrentRow != 0) s += " rows placed " + std::to_string(m_con.m_nBulkfillCurrentRow);
    return s;
  }

  // The same case through the one-go way for plain batches: its outcome
  // (the message of the whole batch), or "" when that way leaves the batch
  // to the general one, which must then find it untouched.
  std::string fastOutcome(const Case& c, bool le) {
    prepare(c);

    const plat::Bytes abStream = streamOf(c.aRows, le, c.bFinalZ);
    plat::Result<BindRows> decoded = deserializeBindValues(plat::ByteView(abStream), le);
    if (decoded.err) return "";
    BoundBatch batch{std::move(decoded.value)};
    const size_t nRows = batch.aRows.size();
    composedBatch composed;
    const plat::Result<bool> taken = composeCommonBatch(m_rows, batch, composed);
    EXPECT_FALSE(taken.err) << c.sName;
    if (!taken.value) {
      EXPECT_EQ(batch.aRows.size(), nRows) << c.sName;
      for (size_t r = 0; r < nRows && r < c.aRows.size(); ++r) {
        EXPECT_EQ(batch.aRows[r].size(), c.aRows[r].size()) << c.sName << " row " << r;
      }
      return "";
    }
    return composedOutcome(c, composed, nRows);
  }

  // The same case composed straight from the stream's bytes, as an ordinary
  // request gets a batch: its outcome, or "" when that way leaves it to the
  // general one. The shape scan must agree with the decoder on the stream.
  std::string streamOutcome(const Case& c, bool le) {
    prepare(c);

    const plat::Bytes abStream = streamOf(c.aRows, le, c.bFinalZ);
    size_t nRows = 0;
    const bool bShaped = scanBindValues(plat::ByteView(abStream), le, nRows);
    plat::Result<BindRows> decoded = deserializeBindValues(plat::ByteView(abStream), le);
    EXPECT_EQ(bShaped, !decoded.err) << c.sName;
    if (!bShaped) return "";
    EXPECT_EQ(nRows, decoded.value.size()) << c.sName;
    const hostBindStream stream{plat::ByteView(abStream), le, nRows, &decodeBindStream};
    composedBatch composed;
    if (!composeStreamBatch(m_rows, stream, composed)) return "";
    return composedOutcome(c, composed, nRows);
  }

  // The deferred values the run registered: each token with the length
  // and a digest of its bytes.
  std::string deferred(const deferredLobTokens& tokens) {
    std::string s;
    for (int32_t nToken : tokens.tokens()) {
      bool bFound = false;
      plat::Bytes ab = m_con.unRegisterDeferredLob(nToken, &bFound);
      uint64_t uHash = 1469598103934665603ULL;
      for (uint8_t b : ab) uHash = (uHash ^ b) * 1099511628211ULL;
      s += " deferred " + std::to_string(nToken) + (bFound ? "" : " (gone)") + " " +
           std::to_string(ab.size()) + " " + std::to_string(uHash);
    }
    return s;
  }
};

std::map<std::string, std::string> readGolden() {
  std::map<std::string, std::string> m;
  std::ifstream in(std::string(CVT_SOURCE_DIR) + "/tests/unit/data/bind_batch_golden.txt");
  std::string sLine;
  while (std::getline(in, sLine)) {
    const size_t nTab = sLine.find('\t');
    if (sLine.empty() || sLine[0] == '#' || nTab == std::string::npos) continue;
    m[sLine.substr(0, nTab)] = sLine.substr(nTab + 1);
  }
  return m;
}

TEST_F(BindBatchEquivalence, EveryCaseInBothByteOrdersMatchesTheRecordedOutcome) {
  const char* pszWrite = std::getenv("CVT_WRITE_BIND_GOLDEN");
  const std::map<std::string, std::string> golden = pszWrite ? std::map<std::string, std::string>() : readGolden();
  if (pszWrite == nullptr) {
    ASSERT_FALSE(golden.empty()) << "no recorded outcomes";
  }
  std::ostringstream out;
  out << "# Outcomes of tests/unit/bind_batch_equivalence_test.cpp: case<TAB>outcome\n";
  std::map<std::string, bool> seen;
  for (const Case& c : cases()) {
    for (bool le : {false, true}) {
      const std::string sKey = c.sName + (le ? " [little-endian]" : " [big-endian]");
      const std::string sGot = outcome(c, le);
      out << sKey << '\t' << sGot << '\n';
      if (pszWrite) continue;
      auto it = golden.find(sKey);
      ASSERT_NE(it, golden.end()) << sKey;
      EXPECT_EQ(sGot, it->second) << sKey;
      seen[sKey] = true;
    }
  }
  if (pszWrite) {
    std::ofstream(pszWrite) << out.str();
  } else {
    for (const auto& [sKey, sOutcome] : golden) EXPECT_TRUE(seen.count(sKey)) << "recorded case not run: " << sKey;
  }
}

// Every recorded case the one-go way takes comes out exactly as recorded.
TEST_F(BindBatchEquivalence, CasesTakenInOneGoMatchTheRecordedOutcome) {
  const std::map<std::string, std::string> golden = readGolden();
  ASSERT_FALSE(golden.empty()) << "no recorded outcomes";
  std::vector<std::string> asTaken;
  for (const Case& c : cases()) {
    for (bool le : {false, true}) {
      const std::string sKey = c.sName + (le ? " [little-endian]" : " [big-endian]");
      const std::string sGot = fastOutcome(c, le);
      if (sGot.empty()) continue;
      asTaken.push_back(sKey);
      auto it = golden.find(sKey);
      ASSERT_NE(it, golden.end()) << sKey;
      EXPECT_EQ(sGot, it->second) << sKey;
    }
  }
  // The plain shapes are taken.
  for (std::string_view s : {"only NULLs", "every type"}) {
    EXPECT_NE(std::find(asTaken.begin(), asTaken.end(), std::string(s) + " [big-endian]"), asTaken.end()) << s;
  }
}

// Cases at the edges of the one-go way, each compared with the general
// way's outcome of the same batch: both must give the same bytes, or the
// one-go way must leave the batch alone.
std::vector<Case> edgeCases() {
  std::vector<Case> a;
  const std::string s32000(32000, 'q');
  const std::string s32001(32001, 'q');
  const Row limits = {I(std::numeric_limits<int32_t>::min()), L(std::numeric_limits<int64_t>::max()),
                      D(-std::numeric_limits<double>::denorm_min()), S(""), S(s32000), B({}),
                      B(plat::Bytes(64000, 0x7F)), M("-99999999999999999999999999999999999999"), U("2024-02-29"),
                      X("2024-01-31 12:34:56.123456")};
  const Row limitsAgain = {I(std::numeric_limits<int32_t>::max()), L(std::numeric_limits<int64_t>::min()),
                           D(std::numeric_limits<double>::quiet_NaN()), S(std::string(1, '\0')), S("x"),
                           B({0}), B({}), M("0.00000000000000000000000000000000000001"), U("0001-01-01"),
                           X("0001-01-01 00:00:00.000000")};
  Row nulls(limits.size());
  for (auto& e : nulls) e = N();
  for (bool bSIP : {true, false}) {
    for (bool bLOB : {false, true}) {
      Setup s;
      s.bSendSIP = bSIP;
      s.bUseLOB = bLOB;
      const std::string sMode = std::string(bSIP ? "" : ", no statement information") + (bLOB ? ", LOB mode" : "");
      a.push_back({"limits" + sMode, {limits, limitsAgain}, s});
      a.push_back({"NULLs in every column" + sMode, {limits, nulls, limitsAgain, nulls}, s});
      a.push_back({"NULLs first in every column" + sMode, {nulls, nulls, limits, nulls, limitsAgain}, s});
      a.push_back({"only NULLs" + sMode, {nulls, nulls, nulls}, s});
    }
  }
  // Texts at the inline limit and one past it, in the first row and later.
  a.push_back({"text at the inline limit", {{S("a")}, {S(s32000)}, {N()}}, {}});
  a.push_back({"text past the inline limit later", {{S("a")}, {S(s32001)}}, {}});
  a.push_back({"text past the inline limit first", {{S(s32001)}, {S("a")}}, {}});
  a.push_back({"bytes past the inline limit", {{B({1})}, {B(plat::Bytes(64001, 1))}}, {}});
  // Number texts of several lengths and scales.
  a.push_back({"numbers of several lengths",
               {{M("-1.5")}, {N()}, {M("12345678.9")}, {M("-12345678901234567.8")}, {M("0.1")}, {N()}},
               {}});
  a.push_back({"numbers NULL first", {{N()}, {N()}, {M("-1")}, {M("100000")}}, {}});
  // Batches the one-go way gives up on half way: a later value of another
  // type, another time length, a bad number, a short row.
  const Row plain = {I(1), S("a"), M("1.5"), X("2024-01-31 12:34:56")};
  a.push_back({"another type half way", {plain, plain, {I(1), I(2), M("1.5"), X("2024-01-31 12:34:56")}}, {}});
  a.push_back({"another number scale later", {plain, {I(1), S("a"), M("1.55"), X("2024-01-31 12:34:56")}}, {}});
  a.push_back({"another time length half way",
               {plain, {I(1), S("a"), M("1.5"), X("2024-01-31 12:34:56.5")}}, {}});
  a.push_back({"a bad value half way", {plain, {I(1), S("a"), M("1.x"), X("2024-01-31 12:34:56")}}, {}});
  // A time text is sent as the host wrote it; only its length is checked.
  a.push_back({"an odd time text later", {plain, {I(1), S("a"), M("1.5"), X("2024-13-31 99:34:56")}}, {}});
  a.push_back({"a short row half way", {plain, {I(1), S("a"), M("1.5")}}, {}});
  a.push_back({"a NULL of another type first", {{N(), N()}, {I(1), S("b")}, {L(2), S("c")}}, {}});
  a.push_back({"the request limit", benchRows(40), {true, false, "", 3000, {}}});
  a.push_back({"the benchmark's rows", benchRows(300), {}});
  a.push_back({"the benchmark's rows, no statement information", benchRows(300), {false, false, "", 1 << 20, {}}});
  // Bodies over several of the composer's blocks, which it does not zero:
  // every byte of the message must be one a row wrote.
  a.push_back({"the benchmark's rows over several blocks", benchRows(2000), {true, false, "", 1 << 20, {}}});
  return a;
}

TEST_F(BindBatchEquivalence, EdgesOfTheOneGoWayMatchTheGeneralWay) {
  size_t nTaken = 0;
  for (const Case& c : edgeCases()) {
    for (bool le : {false, true}) {
      const std::string sKey = c.sName + (le ? " [little-endian]" : " [big-endian]");
      const std::string sFast = fastOutcome(c, le);
      if (sFast.empty()) continue;
      ++nTaken;
      EXPECT_EQ(sFast, outcome(c, le)) << sKey;
    }
  }
  EXPECT_GE(nTaken, 20u);
}

// Straight from the stream's bytes a batch is taken exactly when the one-go
// way takes its decoded rows, with the same message, which is the general
// way's; in both byte orders, on the recorded cases and the edges.
TEST_F(BindBatchEquivalence, StreamWayMatchesTheOneGoAndGeneralWays) {
  std::vector<Case> aAll = cases();
  for (Case& c : edgeCases()) aAll.push_back(std::move(c));
  size_t nTaken = 0;
  for (const Case& c : aAll) {
    for (bool le : {false, true}) {
      const std::string sKey = c.sName + (le ? " [little-endian]" : " [big-endian]");
      const std::string sStream = streamOutcome(c, le);
      EXPECT_EQ(sStream, fastOutcome(c, le)) << sKey;
      if (sStream.empty()) continue;
      ++nTaken;
      EXPECT_EQ(sStream, outcome(c, le)) << sKey;
    }
  }
  EXPECT_GE(nTaken, 30u);
}

// The batch as the request sends it, through the dispatcher's segments, is
// covered by the request tests; here the one-go way's choice is checked on
// the cases it must leave alone.
TEST_F(BindBatchEquivalence, OneGoWayLeavesTheUnusualBatchesAlone) {
  for (const Case& c : edgeCases()) {
    const bool bMustLeave = c.sName.find("half way") != std::string::npos ||
                            c.sName.find("past the inline limit") != std::string::npos ||
                            c.sName.find("of another type first") != std::string::npos;
    if (!bMustLeave) continue;
    for (bool le : {false, true}) EXPECT_EQ(fastOutcome(c, le), "") << c.sName;
  }
  // Declared types, logging and the other session kinds always take the
  // general way.
  Case c{"declared", {{I(1)}}, {true, false, "", 1 << 20, {{1, escParamDataTypeMetadata{TYPE_INTEGER, 0, 0, 0, 0}}}}};
  EXPECT_EQ(fastOutcome(c, false), "");
  c.setup.mapDeclared.clear();
  c.setup.sPartition = "BULKFILL";
  EXPECT_EQ(fastOutcome(c, false), "");
  c.setup.sPartition = "EXPORT";
  EXPECT_EQ(fastOutcome(c, false), "");
  c.setup.sPartition.clear();
  EXPECT_NE(fastOutcome(c, false), "");
}


// A batch sent in segments has each segment's rows written as it goes out,
// into the memory of the segment before: every range, in order or going
// back, holds the bodies the whole batch composed at once holds, and each
// row's length is known before it is written.
TEST_F(BindBatchEquivalence, SegmentsOfTheStreamWayHoldTheWholeBatchsBodies) {
  const Case c{"the benchmark's rows", benchRows(2000), {}};
  for (bool le : {false, true}) {
    SCOPED_TRACE(le ? "little-endian" : "big-endian");
    prepare(c);
    const plat::Bytes abStream = streamOf(c.aRows, le);
    const hostBindStream stream{plat::ByteView(abStream), le, c.aRows.size(), &decodeBindStream};
    composedBatch whole;
    ASSERT_TRUE(composeStreamBatch(m_rows, stream, whole));
    ASSERT_EQ(whole.size(), c.aRows.size());

    streamBatchComposer composer;
    ASSERT_TRUE(composer.learn(m_rows, stream));
    ASSERT_EQ(composer.size(), c.aRows.size());
    EXPECT_EQ(composer.metadata().size(), whole.aMetadata.size());
    for (size_t r = 0; r < composer.size(); ++r) {
      ASSERT_EQ(composer.bodyLength(r), whole.body(r).size()) << "row " << r;
    }
    struct Range {
      size_t nFirst, nEnd;
    };
    // Blocks hold about 400 of these rows: ranges over several, one row,
    // a later range after an earlier one, and back to the start.
    const Range aRanges[] = {{0, 900}, {900, 901}, {901, 2000}, {150, 1300}, {0, 1}, {1999, 2000}};
    composedBatch segment;
    for (const Range& g : aRanges) {
      ASSERT_TRUE(composer.writeRows(g.nFirst, g.nEnd, segment));
      ASSERT_EQ(segment.size(), g.nEnd - g.nFirst);
      for (size_t r = g.nFirst; r < g.nEnd; ++r) {
        const plat::ByteView a = segment.body(r - g.nFirst), b = whole.body(r);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()))
            << "rows " << g.nFirst << " to " << g.nEnd << ", row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace corvantasql
