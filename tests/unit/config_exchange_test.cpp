// The configuration exchange: the exact Config message, the decoding of the
// Config Response and gateway configuration parcels (with their JSON and
// log forms), and the exchange itself over a fake transport and a fake
// security bridge.
#include "corvantasql/wire/config_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/session/connection_config.h"
#include "corvantasql/session/security_bridge.h"
#include "corvantasql/session/version.h"
#include "platform/format.h"
#include "wire_bytes.h"

using namespace corvantasql;
using plat::Bytes;
using plat::ByteView;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using wire_bytes::cat;
using wire_bytes::padded;
using wire_bytes::replyMessage;
using wire_bytes::text;

namespace {

// ---- hand-built reply parcels

// The Config Response body's fixed part: sessions 5 and 7, 300 sessions at
// most, two vprocs, three AMPs, default character set 191, one character
// set (its name with blanks around it), in-doubt "N", extension marker 1.
Bytes fixedPart() {
  // The parts add up to 66 bytes. Numbers are big-endian, and each count sits directly before its
  // entries: 4 bytes per vproc, 2 per AMP and 32 per character set. A changed entry therefore
  // needs its count changed too, and the 260-byte check in configRespParcel adjusted.
  return cat({
      {0x00, 0x00, 0x00, 0x05},                    // first session number
      {0x00, 0x00, 0x00, 0x07},                    // first request number
      {0x01, 0x2C},                                // max session count 300
      {0x00, 0x02},                                // IFP count
      {0x00, 0x10, 0x01, 0xFF},                    // vproc 16, state 1, unread byte
      {0x3F, 0xFF, 0x02, 0x00},                    // vproc 16383, state 2
      {0x00, 0x03},                                // AMP count
      {0x00, 0x00, 0x00, 0x01, 0x00, 0x02},        // AMPs 0 1 2
      {0xBF, 0x00},                                // default character set, unread byte
      {0x00, 0x01},                                // character-set count
      {0xBF, 0x07}, padded("  UTF8", 30),          // code, hash, name
      {'N'},                                       // in-doubt sessions exist
      {0x01},                                      // extension area follows
  });
}

// Builds the 194 bytes of tagged items that follow the extension marker. An item is a two-byte
// number, a two-byte length and the content, and the length counts the content alone: item 1 has
// length 1 for the single byte 'A'. The gateway features further down count their header as well.
Bytes allItems() {
  Bytes abItem10;
  // Rising values 1 to 12 give each byte of item 10 its own number, so two support fields decoded
  // in swapped order show up in the comparison. Item 11 does the same with 1 to 32.
  for (uint8_t u = 1; u <= 12; ++u) abItem10.push_back(u);
  Bytes abItem11;
  for (uint8_t u = 1; u <= 32; ++u) abItem11.push_back(u);
  return cat({
      {0x00, 0x01, 0x00, 0x01, 'A'},
      {0x00, 0x06, 0x00, 0x02, 0x01, 'I'},
      {0x00, 0x07, 0x00, 0x18, 'P', 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00,  // row size, unread, segments
       0x00, 0x01, 0x00, 0x00,                                                 // max row size 65536
       0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,                         // max LOB size 2^31
       0x00, 0x10, 0x00, 0x00},                                                // max request size 1 MiB
      {0x00, 0x09, 0x00, 0x01, 0x01},
      {0x00, 0x0A, 0x00, 0x0C}, abItem10,
      {0x00, 0x0B, 0x00, 0x20}, abItem11,
      {0x00, 0x0C, 0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
      {0x00, 0x0D, 0x00, 0x3E}, padded("  20.00.05.04", 30), padded("17.20.03.05", 32),
      {0x00, 0x0E, 0x00, 0x04, 0x01, 0x00, 0x01, 0x00},
      {0x00, 0x02, 0x00, 0x03, 0xAA, 0xBB, 0xCC},  // item 2: skipped
      {0x00, 0x14, 0x00, 0x01, 0xEE},              // item 20: skipped
      {0x00, 0x00},                                // stray bytes: ignored
  });
}

// The whole Config Response parcel: 260 body bytes.
Bytes configRespParcel() {
  Bytes abBody = cat({fixedPart(), allItems()});
  // The sum is 66 bytes of fixed part and 194 bytes of items. It guards the length in the header
  // below, which is written by hand: 0x0108 is 264, the body and the four header bytes.
  EXPECT_EQ(abBody.size(), 260u);
  return cat({{0x00, 0x2B, 0x01, 0x08}, abBody});
}

// What the parcel above decodes to, written field by field.
config expectedConfig() {
  // Starts from a default record, so a field that is not assigned here is expected to keep its
  // default. That covers the item 10 fields past the twelfth byte, which allItems does not send.
  config c;
  c.M_uFirstSessionNumber = 5;
  c.M_uFirstRequestNumber = 7;
  c.M_uMaxSessionCount = 300;
  c.M_uIFPCount = 2;
  c.M_aVProcs = {{16, 1}, {16383, 2}};
  c.M_uAMPCount = 3;
  c.M_auAMPNumbers = {0, 1, 2};
  c.M_uDefaultCharsetCode = 191;
  c.M_uCharsetCount = 1;
  c.M_aCharsets = {{"UTF8", 191, 7}};
  c.M_sInDoubtSessionsExist = "N";
  c.m_uExtensionAreaFollows = 1;
  c.M_sDefaultTransactionSemantics = "A";
  c.M_uANSIDateTimeSupport = 1;
  c.M_sDefaultDateForm = "I";
  c.M_sDefaultRowSize = "P";
  c.M_uMaxMultiVKMSegmentCount = 5;
  c.M_uMaxMultiVKMSegmentSize = 65536;
  c.M_uMaxRowSizeInBytes = 65536;
  c.M_uMaxLOBSizeInBytes = 2147483648u;
  c.M_uMaxRequestSizeInBytes = 1048576;
  c.M_uSSOSupported = 1;
  uint8_t u = 1;
  // The member pointers stand in the order of item 10's bytes, and the n-th one receives n. The
  // order of this list is therefore part of the expectation and must not be rearranged.
  for (uint8_t config::*p : {&config::M_uAtomicUpsertSupport, &config::M_uDMLArraySupport,
                              &config::M_uMergeIntoSupport, &config::M_uOUTParamArgMarkerSupport,
                              &config::M_uLargeDecimalAndBigintSupport, &config::M_uAGKRSupport,
                              &config::M_uQueryBandSupport, &config::M_uFullANSIMergeSupport,
                              &config::M_uLoggingErrorsSupport, &config::M_uColumnCorrelationSupport,
                              &config::M_uTemporalSemanticsSupport, &config::M_uQueryBandProxyUserSupport}) {
    c.*p = u++;
  }
  u = 1;
  // The same scheme for item 11, with the counter set back to 1: the first field expects 1 and the
  // last, M_uMeridorCDCSupport, expects 32.
  for (uint8_t config::*p :
       {&config::M_uMultipartParcelAndLOBSupport, &config::M_uAPHRequestSupport,
        &config::M_u1MBExtendedResponseSupport, &config::M_uSSRCursorPositioningSupport, &config::M_uUDTSupport,
        &config::M_uAPHResponseSupport, &config::M_uSIPResponseSupport, &config::M_uIncreasedHashBucketsSupport,
        &config::M_uSPDynamicResultSetsSupport, &config::M_uMSRCursorPositioningSupport,
        &config::M_uSIPRequestSupport, &config::M_uStructSupport, &config::M_uPeriodDataTypeSupport,
        &config::M_uElicitByNameSupport, &config::M_uClientAttributesParcelSupport,
        &config::M_uFetchRowCountParcelSupport, &config::M_uStatementIndependenceSupport, &config::M_uRNPSupport,
        &config::M_uArrayDataTypeSupport, &config::M_uRowDataTypeSupport, &config::M_uRedriveSupport,
        &config::M_uControlDataSupport, &config::M_uOverrideGeneratedValuesSupport,
        &config::M_uNumberDataTypeSupport, &config::M_uEnhancedStatementStatusSupport,
        &config::M_uQXWMFailFastSupport, &config::M_uMeridorClientAttributesSupport,
        &config::M_uQXWMMeridorSupport, &config::M_uMeridorStoredProcedureSupport,
        &config::M_uSLOBClientToServerSupport, &config::M_uSLOBServerToClientSupport,
        &config::M_uMeridorCDCSupport}) {
    c.*p = u++;
  }
  c.M_uLoadIdentityColumnSupport = 1;
  c.M_uBulkdrainNoSpoolSupport = 2;
  c.M_uCheckWorkloadSupport = 3;
  c.M_uMergefeedXProtocolSupport = 4;
  c.M_uMonitorPartitionAsyncAbort = 5;
  c.M_uMultipleTransformSupport = 6;
  c.M_uExtendedObjectNamesOnDisk = 1;
  c.M_uExtendedObjectNamesInViews = 0;
  c.M_uExtendedObjectNameProcessing = 1;
  c.M_uExtendedObjectNamesInParcels = 0;
  c.M_sVellumVersion = "20.00.05.04";
  c.M_sDatabaseVersion = "17.20.03.05";
  // Made from the first three parts of the database version: 17 * 10000 + 20 * 100 + 3 = 172003.
  // The fourth part, 05, does not enter the number.
  c.M_uDatabaseVersionNumber = 172003;
  return c;
}

// A gateway configuration parcel with every known feature and a few
// unknown ones: 103 body bytes.
Bytes gtwConfigParcel() {
  // A feature's length includes its own four header bytes, so 0x0005 means one byte of content and
  // 0x0004 means none. Features 5 and 6 are empty and still switch their fields on: being present
  // is enough. Feature 15 holds two strings, each behind a two-byte length: 4 + 2 + 3 + 2 + 12 =
  // 23, which is 0x17.
  Bytes abBody = cat({
      {0x00, 0x00, 0x00, 0x01},                          // feature flag
      {0x00, 0x01, 0x00, 0x05, 0x02},                    // SSO support 2
      {0x00, 0x02, 0x00, 0x08, 17, 20, 0, 5},            // security library version
      {0x00, 0x03, 0x00, 0x06, 0xAA, 0xBB},              // UTF-16 credentials (content skipped)
      {0x00, 0x04, 0x00, 0x06, 0x01, 0x02},              // gateway node 258
      {0x00, 0x05, 0x00, 0x04},                          // recoverable protocol
      {0x00, 0x06, 0x00, 0x04},                          // control data
      {0x00, 0x07, 0x00, 0x05, 0xCC},                    // redrive
      {0x00, 0x08, 0x00, 0x05, 0xDD},                    // unknown
      {0x00, 0x0A, 0x00, 0x05, 0x03},                    // security policy 3
      {0x00, 0x0C, 0x00, 0x06, 0x01, 0xFF},              // negotiation level 1, one byte more
      {0x00, 0x0F, 0x00, 0x17, 0x00, 0x03}, text("abc"), {0x00, 0x0C}, text("https://idp/"),
      {0x00, 0x10, 0x00, 0x06, 0x00, 0x01},              // TLS: no legacy port, HTTPS port
      {0x00, 0x11, 0x00, 0x0C, 0x00, 0x06}, text("openid"),
      {0x00, 0x12, 0x00, 0x04},                          // unknown, empty
  });
  EXPECT_EQ(abBody.size(), 103u);
  // Parcel number 165 (0xA5), then length 107 (0x6B), which is the 103 body bytes and this header.
  return cat({{0x00, 0xA5, 0x00, 0x6B}, abBody});
}

constexpr std::string_view kGtwConfigJSON =
    R"({"SSOSupport":2,"QXGSSVersion":"17.20.00.05","UTF16Credentials":true,"GatewayNodeId":258,)"
    R"("RecoverableProtocol":true,"ControlData":true,"Redrive":true,"SecurityPolicy":3,"NegoMech":1,)"
    R"("IdentityProviderClientID":"abc","IdentityProviderURL":"https://idp/","SupportsTLS":true,)"
    R"("OffersLegacyPort":0,"OffersHTTPSPort":1,"OIDCScope":"openid"})";

// One logon mechanism of the gateway: OID 2B 06 01 04, marked default.
Bytes authMechParcel() {
  // Parcel number 167 (0xA7) with length 28 (0x1C), header included. The four OID bytes follow
  // their own length of 4.
  return {0x00, 0xA7, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x2B, 0x06,
          0x01, 0x04, 0x00, 0x10, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
}

// A bare Config Response: fixed part only, with no vprocs, AMPs or
// character sets, and first session number `uFirst`.
Bytes minimalConfigRespParcel(uint8_t uFirst) {
  // The body is 20 bytes: the two session and request numbers, a session maximum of 1, three zero
  // counts around the character-set byte, the flag 'Y' and extension marker 0. Together with the
  // header that makes the declared 24 (0x18).
  return {0x00, 0x2B, 0x00, 0x18, 0x00, 0x00, 0x00, uFirst, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x00, 'Y', 0x00};
}

// The text form also shows fields that the JSON form leaves out, such as m_uExtensionAreaFollows
// and m_uInternationalHash. Comparing records through it gives failures a readable difference.
std::string textOf(const config& c) { return plat::Sprintf("%v", c); }
std::string textOf(const gtwConfig& g) { return plat::Sprintf("%v", g); }

// ---- fakes

struct FakeBridge : securityBridge {
  // What one call received. ppSecurity is kept as an address for comparison, while the parcel is
  // copied, because the view handed to the bridge need not outlive the call.
  struct Call {
    security_struct** ppSecurity;
    uint64_t uLogMask;
    Bytes abParcel;
  };
  std::vector<Call> aCalls;
  // Status returned from each call; 0 stands for success. uMinor goes out through the pointer
  // argument, so a test can tell the two numbers apart in the error text.
  uint32_t uFailWith = 0;
  uint32_t uMinor = 0;

  uint32_t gss_append_common_mechs_list(security_struct** ppSecurity, uint64_t uLogMask, uint32_t* puMinorStatus,
                                        ByteView abParcel) override {
    // Records the call before returning the status, so a call that is told to fail is counted as
    // well.
    aCalls.push_back({ppSecurity, uLogMask, Bytes(abParcel.begin(), abParcel.end())});
    *puMinorStatus = uMinor;
    return uFailWith;
  }
};

// Installs a bridge for one test and puts the previous one back.
class BridgeGuard {
 public:
  // Installing the new bridge and remembering the old one is a single step, since
  // setSecurityBridge returns the bridge it replaces. The guard owns neither of them. A local
  // bridge must be declared before its guard, so that the guard is destroyed first and the global
  // pointer never refers to a dead object.
  explicit BridgeGuard(securityBridge* p) : m_pPrevious(setSecurityBridge(p)) {}
  // Runs as well when a failed ASSERT leaves the test early, so one test's bridge does not reach
  // the next.
  ~BridgeGuard() { setSecurityBridge(m_pPrevious); }

 private:
  securityBridge* m_pPrevious;
};

// Common ground for the tests below: a fresh connection per test, a fixed driver version and a
// transport made of canned bytes. Because the version is a process-wide value, it is saved before
// the test and restored afterwards.
class ConfigExchange : public testing::Test {
 protected:
  void SetUp() override {
    m_sSavedVersion = G_sVersionNumber.get();
    // Error texts carry the version, and BridgeFailureStopsTheWalk compares one word for word, so
    // the value has to be independent of the real release.
    G_sVersionNumber.set("9.9.9-test");
  }
  void TearDown() override { G_sVersionNumber.set(m_sSavedVersion); }

  // A transport that records the request and answers with canned bytes.
  messageExchange answer(Bytes abReply) {
    // The reply is captured by value and may be a temporary at the call site. The fixture is
    // captured by pointer, so the function must not be used after the test ends. It returns the
    // same reply on each call, whatever was asked.
    return [this, abReply](ByteView abRequest) {
      m_aRequests.emplace_back(abRequest.begin(), abRequest.end());
      return plat::Result<Bytes>{abReply, plat::Error()};
    };
  }

  corvantaConnection m_con;
  // Requests in the order they were sent, one entry for each call of an answer() transport. The
  // transports that tests write inline do not add to it.
  std::vector<Bytes> m_aRequests;
  std::string m_sSavedVersion;
};

}  // namespace

// ---- the Config message

TEST_F(ConfigExchange, ConfigMessageBytes) {
  // Eight different bytes make a wrong byte order or offset visible in the message.
  m_con.m_uCryptoNonce = 0x1122334455667788;
  m_con.m_uCurrentRequestNumber = 9;
  // 52 header bytes and a 54-byte parcel. The value 0x36 appears twice because the body is that
  // one parcel: once as the body length in the message header and once in the parcel's own header.
  // Inside the parcel, item lengths count content only, as with the 12 characters behind 0x000C.
  const Bytes abExpected = {
      // header
      0x03, 0x01, 0x0A, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x36,  // version, class, kind, length, flags
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                // 10-19
      0x00, 0x00, 0x00, 0x00,                                      // session number
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,              // nonce
      0x00, 0x00, 0x00, 0x00,                                      // request number 0
      0x00, 0xBF,                                                  // zero, character set
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                    // 38-51
      // the client configuration parcel
      0x00, 0xA6, 0x00, 0x36,
      0x00, 0x00, 0x00, 0x01,
      0x00, 0x02, 0x00, 0x04, 0x0E, 0x0A, 0x00, 0x01,
      0x00, 0x01, 0x00, 0x0C, 'Q', 'T', 'K', ' ', '1', '5', '.', '0', '0', '.', '0', '0',
      0x00, 0x04, 0x00, 0x00,
      0x00, 0x08, 0x00, 0x01, 0x01,
      0x00, 0x0B, 0x00, 0x01, 0x01,
      0x00, 0x0E, 0x00, 0x00,
      0x00, 0x0F, 0x00, 0x00,
  };
  ASSERT_EQ(abExpected.size(), 106u);
  EXPECT_EQ(makeConfigMessage(m_con), abExpected);
  // Request number 0 takes no number; the message takes one nonce.
  EXPECT_EQ(m_con.m_uCurrentRequestNumber, 9u);
  // Building the message advances the nonce by one, from ...88 to ...89. A second call to
  // makeConfigMessage would therefore give different bytes, which is why the message is built just
  // once here.
  EXPECT_EQ(m_con.m_uCryptoNonce, 0x1122334455667789u);
  // Offset 52 is where the header ends. The parcel does not depend on the connection, so building
  // it alone must give the same bytes.
  EXPECT_EQ(makeClientConfigParcel(), Bytes(abExpected.begin() + 52, abExpected.end()));
}

// ---- the Config Response

TEST_F(ConfigExchange, FullConfigResponse) {
  const Bytes abParcel = configRespParcel();
  // parseConfigResponse takes the parcel's body, so the four header bytes are cut off.
  // parseGtwConfig differs: it takes the whole parcel and reads the header itself.
  plat::Result<config> r = parseConfigResponse(m_con, ByteView(abParcel).subspan(4));
  ASSERT_FALSE(r.err) << r.err.text();
  const config expected = expectedConfig();
  // Both forms are compared since neither covers the other: the text shows fields missing from the
  // JSON, and the JSON has its own key names.
  EXPECT_EQ(textOf(r.value), textOf(expected));
  EXPECT_EQ(toJSON(r.value), toJSON(expected));

  // A few fields through their JSON keys, as applications see them.
  const auto j = toJSON(r.value);
  // Only the beginning is compared, which fixes the order of the keys for the fixed part and the
  // first items. The character set's hash 7 is absent from its JSON entry although it was decoded.
  EXPECT_TRUE(j.dump().starts_with(
      R"({"FirstSessionNumber":5,"FirstRequestNumber":7,"MaxSessionCount":300,"IFPCount":2,)"
      R"("VProcs":[{"Number":16,"State":1},{"Number":16383,"State":2}],"AMPCount":3,"AMPNumbers":[0,1,2],)"
      R"("DefaultCharsetCode":191,"CharsetCount":1,"Charsets":[{"Name":"UTF8","Code":191}],)"
      R"("InDoubtSessionsExist":"N","DefaultTransactionSemantics":"A","ANSIDateTimeSupport":1,)"
      R"("DefaultDateForm":"I","DefaultRowSize":"P","MaxMultiVKMSegmentCount":5,)"))
      << j.dump();
  EXPECT_EQ(j["Charsets"].dump(), R"([{"Name":"UTF8","Code":191}])");
  // The expected number is the byte's position within its item: third, fifteenth and last of item
  // 11, then twelfth of item 10.
  EXPECT_EQ(j["1MBExtendedResponseSupport"], 3);
  EXPECT_EQ(j["ClientAttributesParcelSupport"], 15);
  EXPECT_EQ(j["MeridorCDCSupport"], 32);
  EXPECT_EQ(j["QueryBandProxyUserSupport"], 12);
  // This field is the thirteenth byte of item 10, and the parcel carries twelve, so it stays 0
  // without an error.
  EXPECT_EQ(j["UserDefinedIndexSupport"], 0);
  EXPECT_EQ(j["MaxLOBSizeInBytes"], 2147483648u);
  EXPECT_EQ(j["DatabaseVersionNumber"], 172003);
  // The marker steers the decoding and is kept in the record's text form, but it is not part of
  // the JSON.
  EXPECT_FALSE(j.contains("ExtensionAreaFollows"));
}

TEST_F(ConfigExchange, FixedPartOnlyLeavesEveryItemFieldEmpty) {
  // The extension marker is 1 and yet no item follows. The body ends exactly at the end of the
  // fixed part, which is accepted.
  const Bytes abBody = fixedPart();
  plat::Result<config> r = parseConfigResponse(m_con, abBody);
  ASSERT_FALSE(r.err) << r.err.text();
  config expected = expectedConfig();
  // Starts empty and copies the fixed-part fields one by one. A new field in the fixed part has to
  // be added here as well, or the text comparison fails.
  config itemsOnly = config();
  // Keep the fixed part of the full record, nothing else.
  itemsOnly.M_uFirstSessionNumber = expected.M_uFirstSessionNumber;
  itemsOnly.M_uFirstRequestNumber = expected.M_uFirstRequestNumber;
  itemsOnly.M_uMaxSessionCount = expected.M_uMaxSessionCount;
  itemsOnly.M_uIFPCount = expected.M_uIFPCount;
  itemsOnly.M_aVProcs = expected.M_aVProcs;
  itemsOnly.M_uAMPCount = expected.M_uAMPCount;
  itemsOnly.M_auAMPNumbers = expected.M_auAMPNumbers;
  itemsOnly.M_uDefaultCharsetCode = expected.M_uDefaultCharsetCode;
  itemsOnly.M_uCharsetCount = expected.M_uCharsetCount;
  itemsOnly.M_aCharsets = expected.M_aCharsets;
  itemsOnly.M_sInDoubtSessionsExist = expected.M_sInDoubtSessionsExist;
  itemsOnly.m_uExtensionAreaFollows = expected.m_uExtensionAreaFollows;
  // Comparing the whole text also catches an item field that was set without any item, beyond the
  // two checked by name below.
  EXPECT_EQ(textOf(r.value), textOf(itemsOnly));
  EXPECT_EQ(r.value.M_uDatabaseVersionNumber, 0u);
  EXPECT_EQ(r.value.M_sDefaultTransactionSemantics, "");
}

// Items appended to a bare fixed part, and what they set.
struct ItemCase {
  // Becomes the last part of the test's name, so it has to be unique within the table and made of
  // letters and digits.
  const char* sName;
  Bytes abItems;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get all they
  // need from the decoded record.
  void (*check)(const config&);
};

// Takes the connection and the fixed version from ConfigExchange and adds the table row. Each row
// runs as a separate test with its own fixture.
class ConfigItems : public ConfigExchange, public testing::WithParamInterface<ItemCase> {};

TEST_P(ConfigItems, Decodes) {
  // Each row's bytes follow the same valid fixed part, so a difference in the outcome comes from
  // the items alone.
  const Bytes abBody = cat({fixedPart(), GetParam().abItems});
  plat::Result<config> r = parseConfigResponse(m_con, abBody);
  ASSERT_FALSE(r.err) << r.err.text();
  GetParam().check(r.value);
}

// The rows cover items cut to their required fields, items with all optional fields, and items
// that must be passed over. In the last row the first version part does not fit 32 bits: it is
// held at 4294967295 before the multiplication, and only the later sum wraps.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigItems,
    testing::Values(
        ItemCase{"Item7RequiredOnly",
                 {0x00, 0x07, 0x00, 0x08, 'P', 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00},
                 [](const config& c) {
                   // Eight bytes are the least that item 7 may hold: the row-size letter, an
                   // unread byte, a two-byte count of 5 and a four-byte size of 256. The limits
                   // behind them are optional and stay 0.
                   EXPECT_EQ(c.M_sDefaultRowSize, "P");
                   EXPECT_EQ(c.M_uMaxMultiVKMSegmentCount, 5u);
                   EXPECT_EQ(c.M_uMaxMultiVKMSegmentSize, 256u);
                   EXPECT_EQ(c.M_uMaxRowSizeInBytes, 0u);
                   EXPECT_EQ(c.M_uMaxLOBSizeInBytes, 0u);
                   EXPECT_EQ(c.M_uMaxRecordCountInIteratedRequest, 0u);
                 }},
        ItemCase{"Item7FourBytesAfterRowSizeSkipTheLOBLimit",
                 {0x00, 0x07, 0x00, 0x10, 'P', 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00,  //
                  0x00, 0x00, 0xFF, 0x00,                                                   // row size
                  0x00, 0x0F, 0x00, 0x00},                                                  // request size
                 [](const config& c) {
                   // The LOB limit takes eight bytes, and after the row size only four remain. It
                   // is left at 0 and those four bytes go to the next field: 0x000F0000 becomes
                   // the request size instead of being lost.
                   EXPECT_EQ(c.M_uMaxRowSizeInBytes, 0xFF00u);
                   EXPECT_EQ(c.M_uMaxLOBSizeInBytes, 0u);
                   EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 0xF0000u);
                   EXPECT_EQ(c.M_uMaxResponseSizeInBytes, 0u);
                 }},
        ItemCase{"Item7EveryLimit",
                 [] {
                   // Length 140 is 8 required bytes, 4 for the row size, 8 for the LOB limit and
                   // 30 * 4 = 120 for the rest.
                   Bytes ab = {0x00, 0x07, 0x00, 140, 'P', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                               0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
                   // 30 more limits: 5, 6, ... 34
                   for (uint8_t u = 5; u <= 34; ++u) ab.insert(ab.end(), {0x00, 0x00, 0x00, u});
                   return ab;
                 }(),
                 [](const config& c) {
                   // The value shows the position: the n-th four-byte limit after the LOB limit
                   // holds n + 4. So 15 is the eleventh, 31 the twenty-seventh and 34 the
                   // thirtieth and last.
                   EXPECT_EQ(c.M_uMaxRowSizeInBytes, 3u);
                   EXPECT_EQ(c.M_uMaxLOBSizeInBytes, 4u);
                   EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 5u);
                   EXPECT_EQ(c.M_uMaxUsingDataSizeInBytes, 15u);
                   EXPECT_EQ(c.M_uMaxAvailableBytesInResponseRow, 31u);
                   EXPECT_EQ(c.M_uMaxRecordCountInIteratedRequest, 34u);
                 }},
        ItemCase{"Item10RequiredOnly",
                 {0x00, 0x0A, 0x00, 0x0C, 1, 1, 1, 1, 1, 7, 1, 1, 1, 1, 1, 9},
                 [](const config& c) {
                   // The two marked bytes are the sixth and the twelfth. Everything after the
                   // twelfth is optional and reads as 0 when it is absent.
                   EXPECT_EQ(c.M_uAGKRSupport, 7u);
                   EXPECT_EQ(c.M_uQueryBandProxyUserSupport, 9u);
                   EXPECT_EQ(c.M_uUserDefinedIndexSupport, 0u);
                   EXPECT_EQ(c.M_uCSVDatasetDataTypeSupport, 0u);
                 }},
        ItemCase{"Item10AllBytes",
                 {0x00, 0x0A, 0x00, 0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 1, 1, 1, 4, 1, 1, 1, 1, 1, 1, 5},
                 [](const config& c) {
                   // With all 25 bytes sent, the marked values 2, 3, 4 and 5 sit at positions 13,
                   // 14, 18 and 25. The other bytes are 1, so an offset of one position gives a
                   // wrong number.
                   EXPECT_EQ(c.M_uUserDefinedIndexSupport, 2u);
                   EXPECT_EQ(c.M_uTrustedSQLRequestSupport, 3u);
                   EXPECT_EQ(c.M_uTemporalEnabledLevel, 4u);
                   EXPECT_EQ(c.M_uCSVDatasetDataTypeSupport, 5u);
                 }},
        ItemCase{"Item12RequiredOnly",
                 {0x00, 0x0C, 0x00, 0x01, 0x01},
                 [](const config& c) {
                   // Only the first byte of item 12 is required; the third, for
                   // M_uCheckWorkloadSupport, is not there and stays 0.
                   EXPECT_EQ(c.M_uLoadIdentityColumnSupport, 1u);
                   EXPECT_EQ(c.M_uCheckWorkloadSupport, 0u);
                 }},
        ItemCase{"SkippedItemsAndStrayBytes",
                 {0x00, 0x02, 0x00, 0x02, 0x01, 0x01,  // item 2
                  0x00, 0x14, 0x00, 0x00,              // item 20
                  0x00, 0x00, 0x00, 0x01, 0x41,        // item 0
                  0x00, 0x09, 0x00, 0x01, 0x04,        // item 9
                  0x00, 0x01, 0x00},                   // three stray bytes
                 [](const config& c) {
                   // Item 9 is reached only if the items before it are stepped over by their
                   // declared lengths. Item 0 carries 0x41, the letter 'A', which must not end up
                   // in the transaction semantics. The last three bytes are too few for a
                   // four-byte item header and are dropped.
                   EXPECT_EQ(c.M_uSSOSupported, 4u);
                   EXPECT_EQ(c.M_sDefaultTransactionSemantics, "");
                 }},
        ItemCase{"LaterItemWritesAgain",
                 {0x00, 0x01, 0x00, 0x01, 'T', 0x00, 0x01, 0x00, 0x01, 'A'},
                 [](const config& c) { EXPECT_EQ(c.M_sDefaultTransactionSemantics, "A"); }},
        ItemCase{"OneCharacterFieldAboveAscii",
                 {0x00, 0x06, 0x00, 0x02, 0x00, 0xE9},
                 [](const config& c) { EXPECT_EQ(c.M_sDefaultDateForm, "\xC3\xA9"); }},
        ItemCase{"ContentBeyondTheFieldsIsIgnored",
                 {0x00, 0x09, 0x00, 0x03, 0x02, 0xFF, 0xFF, 0x00, 0x0E, 0x00, 0x05, 1, 2, 3, 4, 5},
                 [](const config& c) {
                   // Item 9 declares three bytes and one is used; the next item still starts after
                   // all three. Item 14 likewise takes four of its five bytes, the fourth being 4.
                   EXPECT_EQ(c.M_uSSOSupported, 2u);
                   EXPECT_EQ(c.M_uExtendedObjectNamesInParcels, 4u);
                 }},
        ItemCase{"VersionTextsTrimmedAndShortVersion",
                 cat({{0x00, 0x0D, 0x00, 0x3E}, padded("", 30), padded(" 17.20", 32)}),
                 [](const config& c) {
                   // Thirty blanks trim to an empty text, which is valid.
                   EXPECT_EQ(c.M_sVellumVersion, "");
                   EXPECT_EQ(c.M_sDatabaseVersion, "17.20");
                   // A missing third part counts as 0: 17 * 10000 + 20 * 100 + 0 = 172000.
                   EXPECT_EQ(c.M_uDatabaseVersionNumber, 172000u);
                 }},
        ItemCase{"VersionWithHugeRunWraps",
                 cat({{0x00, 0x0D, 0x00, 0x3E}, padded("v", 30), padded("99999999999.1.2", 32)}),
                 [](const config& c) {
                   // 4294967295 * 10^4 + 102, in wrapping 32-bit arithmetic.
                   EXPECT_EQ(c.M_uDatabaseVersionNumber, uint32_t(4294967295u * 10000u + 102u));
                 }}),
    [](const testing::TestParamInfo<ItemCase>& info) { return std::string(info.param.sName); });

// Malformed Config Response bodies: every one is refused without reading
// past the bytes (the sanitizers watch exact-size copies).
struct MalformedCase {
  const char* sName;
  Bytes abBody;
  // A fragment of the expected message. It names the failing check, so a body refused for a
  // different reason does not pass.
  const char* sWhy;
};

class MalformedConfig : public ConfigExchange, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedConfig, Refused) {
  // A vector of exactly the body's size, so a read past its end leaves the allocation, where a
  // sanitizer can notice it.
  const Bytes abBody = GetParam().abBody;
  plat::Result<config> r = parseConfigResponse(m_con, abBody);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("[Corvanta SQL Driver] Malformed PCLCONFIGRESP parcel: "), std::string::npos)
      << r.err.text();
  EXPECT_NE(r.err.text().find(GetParam().sWhy), std::string::npos) << r.err.text();
  // On failure the value is a default record. Fields decoded before the fault do not leak out to
  // the caller.
  EXPECT_EQ(textOf(r.value), textOf(config()));
}

// Where the size matters, a row misses its limit by as little as possible: 63 bytes for two
// 32-byte character sets, 7 for an item 7 that needs 8, 11 for an item 10 that needs 12, 61 for an
// item 13 that needs 30 + 32. The vproc row uses the largest count, 65535 * 4 = 262140 bytes,
// which must be compared with the 4 remaining bytes before anything is read.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedConfig,
    testing::Values(
        MalformedCase{"Empty", {}, "ends before the vproc count"},
        MalformedCase{"VProcsPastEnd",
                      {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0xFF, 0xFF, 1, 2, 3, 4},
                      "65535 vproc entries need 262140 bytes, but 4 remain"},
        MalformedCase{"AMPsPastEnd", {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 1}, "2 AMP numbers need 4 bytes"},
        MalformedCase{"CharsetsPastEnd",
                      cat({{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0xBF, 0, 0, 2}, Bytes(63, ' ')}),
                      "2 character-set entries need 64 bytes, but 63 remain"},
        MalformedCase{"NoExtensionMarker",
                      {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0xBF, 0, 0, 0, 'N'},
                      "ends before its in-doubt flag"},
        MalformedCase{"ItemPastBody", cat({fixedPart(), {0x00, 0x09, 0x00, 0x02, 0x01}}),
                      "item 9 declares 2 bytes of content, but 1 remain"},
        MalformedCase{"EmptyItem1", cat({fixedPart(), {0x00, 0x01, 0x00, 0x00}}),
                      "item 1 of 0 bytes is too short for its required fields"},
        MalformedCase{"Item6OneByte", cat({fixedPart(), {0x00, 0x06, 0x00, 0x01, 0x01}}), "item 6 of 1 bytes"},
        MalformedCase{"Item7SevenBytes", cat({fixedPart(), {0x00, 0x07, 0x00, 0x07, 'P', 0, 0, 1, 0, 0, 1}}),
                      "item 7 of 7 bytes"},
        MalformedCase{"Item10ElevenBytes", cat({fixedPart(), {0x00, 0x0A, 0x00, 0x0B}, Bytes(11, 1)}),
                      "item 10 of 11 bytes"},
        MalformedCase{"Item11TwoBytes", cat({fixedPart(), {0x00, 0x0B, 0x00, 0x02, 1, 1}}), "item 11 of 2 bytes"},
        MalformedCase{"Item13CutShort", cat({fixedPart(), {0x00, 0x0D, 0x00, 0x3D}, Bytes(61, ' ')}),
                      "item 13 of 61 bytes"},
        MalformedCase{"Item14ThreeBytes", cat({fixedPart(), {0x00, 0x0E, 0x00, 0x03, 1, 1, 1}}),
                      "item 14 of 3 bytes"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.sName); });

TEST_F(ConfigExchange, EveryPrefixOfTheFixedPartIsRefused) {
  const Bytes abFixed = fixedPart();
  // Lengths 0 to 65 must all fail. This covers a cut inside each number and between entries,
  // without a table row for each.
  for (size_t n = 0; n < abFixed.size(); ++n) {
    const Bytes abBody(abFixed.begin(), abFixed.begin() + n);
    EXPECT_TRUE(parseConfigResponse(m_con, abBody).err) << n;
  }
  // The full 66 bytes are the counterpart: they pass, so the refusals above come from the missing
  // bytes and not from the content.
  EXPECT_FALSE(parseConfigResponse(m_con, abFixed).err);
}

// ---- the gateway configuration

TEST_F(ConfigExchange, FullGatewayConfig) {
  plat::Result<gtwConfig> r = parseGtwConfig(m_con, gtwConfigParcel());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(toJSON(r.value).dump(), kGtwConfigJSON);
  // The raw bytes are kept next to the formatted text. They show up in the text form of the record
  // below but have no JSON key.
  EXPECT_EQ(r.value.m_abyQXGSSVersion, (Bytes{17, 20, 0, 5}));
  // The TLS feature says 0 for the legacy port and 1 for the HTTPS port. The legacy answer turns
  // on this feature: without it the port counts as available, as the first rows of
  // GatewayConfigCases show.
  EXPECT_FALSE(r.value.isLegacyPortAvailable());
  EXPECT_TRUE(r.value.isHTTPSPortAvailable());
  EXPECT_EQ(textOf(r.value),
            "{M_uSSOSupport:2 m_abyQXGSSVersion:[17 20 0 5] M_sQXGSSVersion:17.20.00.05 M_bUTF16Credentials:true "
            "M_uGatewayNodeId:258 M_bRecoverableProtocol:true M_bControlData:true M_bRedrive:true "
            "M_uSecurityPolicy:3 M_uNegoMech:1 M_sIdentityProviderClientID:abc "
            "M_sIdentityProviderURL:https://idp/ M_bSupportsTLS:true M_byOffersLegacyPort:0 "
            "M_byOffersHTTPSPort:1 M_sOIDCScope:openid}");
}

TEST_F(ConfigExchange, GatewayConfigCases) {
  struct Case {
    const char* sName;
    Bytes abParcel;
    std::string_view sJSON;  // empty: only the port checks
    bool bLegacy;
    bool bHTTPS;
  };
  // The JSON of a record in which no feature was read: all keys are present, with zero, false or
  // empty values.
  const std::string_view kEmpty =
      R"({"SSOSupport":0,"QXGSSVersion":"","UTF16Credentials":false,"GatewayNodeId":0,"RecoverableProtocol":false,)"
      R"("ControlData":false,"Redrive":false,"SecurityPolicy":0,"NegoMech":0,"IdentityProviderClientID":"",)"
      R"("IdentityProviderURL":"","SupportsTLS":false,"OffersLegacyPort":0,"OffersHTTPSPort":0,"OIDCScope":""})";
  // Without a TLS feature the legacy port counts as available and the HTTPS port does not.
  // BothPorts sends 7 to show that any nonzero byte means yes. In the long form the parcel number
  // has its top bit set and a four-byte length follows at offset 4: 20 is 8 header bytes, 4 for
  // the flag, 6 for the feature and 2 stray bytes.
  const Case aCases[] = {
      // A zero flag: no feature is read, even when features follow.
      {"ZeroFlag", {0x00, 0xA5, 0x00, 0x0D, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x05, 0x09}, kEmpty, true, false},
      {"NoFeatures", {0x00, 0xA5, 0x00, 0x08, 0, 0, 0, 1}, kEmpty, true, false},
      {"LegacyOnly", {0x00, 0xA5, 0x00, 0x0E, 0, 0, 0, 1, 0x00, 0x10, 0x00, 0x06, 0x01, 0x00}, {}, true, false},
      {"BothPorts", {0x00, 0xA5, 0x00, 0x0E, 0, 0, 0, 1, 0x00, 0x10, 0x00, 0x06, 0x07, 0x01}, {}, true, true},
      // The long header form, and one to three stray bytes at the end.
      {"LongFormAndStrayBytes",
       {0x80, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0, 0, 0, 1, 0x00, 0x10, 0x00, 0x06, 0x00, 0x01, 0x00, 0x10},
       {}, false, true},
  };
  for (const Case& c : aCases) {
    plat::Result<gtwConfig> r = parseGtwConfig(m_con, c.abParcel);
    ASSERT_FALSE(r.err) << c.sName << ": " << r.err.text();
    // Rows with an empty view skip this comparison, since they are only about the ports.
    if (!c.sJSON.empty()) {
      EXPECT_EQ(toJSON(r.value).dump(), c.sJSON) << c.sName;
    }
    EXPECT_EQ(r.value.isLegacyPortAvailable(), c.bLegacy) << c.sName;
    EXPECT_EQ(r.value.isHTTPSPortAvailable(), c.bHTTPS) << c.sName;
  }
}

TEST_F(ConfigExchange, MalformedGatewayConfig) {
  struct Case {
    const char* sName;
    Bytes abParcel;
    const char* sWhy;
  };
  // A feature's content is its length less 4, so a length of 6 declares 2 bytes. URLPastFeature
  // has content 00 01 'a' 00 05: the URL claims five bytes while its feature has none left. The
  // body does go on, so the string has to be checked against the feature's end and not the body's.
  const Case aCases[] = {
      {"NoFlag", {0x00, 0xA5, 0x00, 0x07, 0, 0, 0}, "too short for the feature flag"},
      {"FeatureLengthBelowHeader", {0x00, 0xA5, 0x00, 0x0C, 0, 0, 0, 1, 0x00, 0x01, 0x00, 0x03},
       "feature 1 declares a length of 3, less than its own header"},
      {"FeaturePastBody", {0x00, 0xA5, 0x00, 0x0D, 0, 0, 0, 1, 0x00, 0x01, 0x00, 0x06, 0x01},
       "feature 1 declares 2 bytes of content, but 1 remain"},
      {"NodeIdCutShort", {0x00, 0xA5, 0x00, 0x0D, 0, 0, 0, 1, 0x00, 0x04, 0x00, 0x05, 0x01},
       "feature 4 of 1 content bytes"},
      {"EmptySSOFeature", {0x00, 0xA5, 0x00, 0x0C, 0, 0, 0, 1, 0x00, 0x01, 0x00, 0x04}, "feature 1 of 0 content"},
      {"VersionCutShort", {0x00, 0xA5, 0x00, 0x0F, 0, 0, 0, 1, 0x00, 0x02, 0x00, 0x07, 17, 20, 0},
       "feature 2 of 3 content bytes"},
      // The URL's length runs past its feature, though not past the body.
      {"URLPastFeature",
       {0x00, 0xA5, 0x00, 0x17, 0, 0, 0, 1, 0x00, 0x0F, 0x00, 0x09, 0x00, 0x01, 'a', 0x00, 0x05, 'h', 0x00, 0x12,
        0x00, 0x04, 0x00},
       "feature 15 of 5 content bytes"},
      {"ScopePastFeature", {0x00, 0xA5, 0x00, 0x0F, 0, 0, 0, 1, 0x00, 0x11, 0x00, 0x07, 0x00, 0x02, 's'},
       "feature 17 of 3 content bytes"},
      {"PortsCutShort", {0x00, 0xA5, 0x00, 0x0D, 0, 0, 0, 1, 0x00, 0x10, 0x00, 0x05, 0x01},
       "feature 16 of 1 content bytes"},
      {"ParcelPastBytes", {0x00, 0xA5, 0x00, 0x20, 0, 0, 0, 0}, "its length 32 runs past the 8 bytes received"},
  };
  for (const Case& c : aCases) {
    plat::Result<gtwConfig> r = parseGtwConfig(m_con, c.abParcel);
    ASSERT_TRUE(r.err) << c.sName;
    EXPECT_NE(r.err.text().find("Malformed PCLGTWCONFIG parcel: "), std::string::npos) << r.err.text();
    EXPECT_NE(r.err.text().find(c.sWhy), std::string::npos) << c.sName << ": " << r.err.text();
    // As with the Config Response, a failed parse gives back a default record, even when the fault
    // lies behind a valid flag.
    EXPECT_EQ(textOf(r.value), textOf(gtwConfig())) << c.sName;
  }
  // A header that cannot be read at all.
  EXPECT_TRUE(parseGtwConfig(m_con, Bytes{0x00, 0xA5, 0x00}).err);
  // A declared length of 2 is less than the four header bytes it has to include.
  EXPECT_TRUE(parseGtwConfig(m_con, Bytes{0x00, 0xA5, 0x00, 0x02}).err);
}

// ---- the exchange

TEST_F(ConfigExchange, ExchangeFillsBothRecordsAndHandsMechanismsToTheBridge) {
  FakeBridge bridge;
  BridgeGuard guard(&bridge);
  m_con.m_params.M_uLog = 0x40;  // no log lines, but a mask the bridge must see
  const Bytes abUnknown = {0x00, 0x20, 0x00, 0x05, 0x99};  // a NOP parcel: ignored
  // The mechanism parcel appears before and after the gateway parcel, with an unknown one in
  // between. The walk must therefore carry on past both and not stop at the first parcel of a
  // kind.
  const Bytes abReply =
      replyMessage(10, {configRespParcel(), authMechParcel(), gtwConfigParcel(), abUnknown, authMechParcel()});

  // An error converts to true, so ASSERT_FALSE here means that the exchange succeeded.
  ASSERT_FALSE(configMessageHandshake(m_con, answer(abReply)));
  // Fatal on purpose: the lines below index the first request.
  ASSERT_EQ(m_aRequests.size(), 1u);
  EXPECT_EQ(m_aRequests[0].size(), 106u);
  EXPECT_EQ(Bytes(m_aRequests[0].begin() + 52, m_aRequests[0].end()), makeClientConfigParcel());
  EXPECT_EQ(m_aRequests[0][2], 10);  // kind Config

  EXPECT_EQ(textOf(m_con.m_config), textOf(expectedConfig()));
  EXPECT_EQ(toJSON(m_con.m_gtwConfig).dump(), kGtwConfigJSON);
  // One call per mechanism parcel, even though the two parcels are identical.
  ASSERT_EQ(bridge.aCalls.size(), 2u);
  for (const FakeBridge::Call& call : bridge.aCalls) {
    // The bridge gets the address of the connection's own pointer, so it can create the security
    // record there. It also gets the parcel with its header, not just the body.
    EXPECT_EQ(call.ppSecurity, &m_con.m_pSecurity);
    EXPECT_EQ(call.uLogMask, 0x40u);
    EXPECT_EQ(call.abParcel, authMechParcel());
  }
}

TEST_F(ConfigExchange, TransportErrorIsReturnedUnchanged) {
  // Marker values that no reply here contains. If they are still present afterwards, the failed
  // exchange has not touched either record.
  m_con.m_config.M_uFirstSessionNumber = 77;
  m_con.m_gtwConfig.M_uNegoMech = 3;
  const plat::Error errTransport = plat::Error::New("Failure receiving message header");
  plat::Error err = configMessageHandshake(m_con, [&](ByteView) { return plat::Result<Bytes>{{}, errTransport}; });
  // The same error object has to come back, not a new one wrapped around its text, so callers can
  // recognise a transport failure.
  EXPECT_TRUE(err.sameAs(errTransport));
  EXPECT_EQ(m_con.m_config.M_uFirstSessionNumber, 77u);
  EXPECT_EQ(m_con.m_gtwConfig.M_uNegoMech, 3u);
}

TEST_F(ConfigExchange, ReplyWithoutConfigResponseFirst) {
  m_con.m_config.M_uFirstSessionNumber = 77;
  // The Config Response must be the first parcel. The third reply does contain one, but behind the
  // gateway parcel, and is refused like the reply that has none.
  const Bytes aReplies[] = {
      replyMessage(10, {}),                                     // no parcel
      replyMessage(10, {gtwConfigParcel()}),                    // gateway configuration only
      replyMessage(10, {gtwConfigParcel(), configRespParcel()}),  // not first
      replyMessage(10, {{0x00}}),                               // one stray byte
      Bytes(20, 0),                                             // not even a header
  };
  for (const Bytes& abReply : aReplies) {
    plat::Error err = configMessageHandshake(m_con, answer(abReply));
    ASSERT_TRUE(err);
    // The fragment starts with the end of a bracketed prefix and ends with the line break before
    // the trace, so nothing may stand between the message and either of them.
    EXPECT_NE(err.text().find("] [Corvanta SQL Driver] The Corvanta Database did not provide the expected Config "
                              "Response parcel\n at "),
              std::string::npos)
        << err.text();
    EXPECT_EQ(m_con.m_config.M_uFirstSessionNumber, 77u);
    // The gateway parcels in the second and third replies are valid, yet they must not be applied
    // when the exchange is refused.
    EXPECT_EQ(toJSON(m_con.m_gtwConfig).dump(), toJSON(gtwConfig()).dump());
  }
}

TEST_F(ConfigExchange, BridgeFailureStopsTheWalk) {
  FakeBridge bridge;
  bridge.uFailWith = 0x10000;
  bridge.uMinor = 7;
  BridgeGuard guard(&bridge);
  m_con.m_uSessionNumber = 12;
  m_con.m_gtwConfig.M_uNegoMech = 3;  // the old record
  // The mechanism parcel sits between the other two on purpose, so the failure comes after the
  // Config Response is stored and before the gateway parcel is reached.
  const Bytes abReply = replyMessage(10, {configRespParcel(), authMechParcel(), gtwConfigParcel()});
  plat::Error err = configMessageHandshake(m_con, answer(abReply));
  ASSERT_TRUE(err);
  // Only the first line is compared; the rest of the text is not fixed. Both status numbers are
  // printed in decimal and in hex: 0x10000 is 65536.
  EXPECT_EQ(err.text().substr(0, err.text().find('\n')),
            "[Version 9.9.9-test] [Session 12] [Corvanta Security] Error from gss_append_common_mechs_list "
            "maj_stat=65536 (0x10000) min_stat=7 (0x7)");
  // A failed exchange can leave the connection half updated. The config record is replaced before
  // the walk over the later parcels begins, while the gateway record changes only when its own
  // parcel is reached.
  EXPECT_EQ(textOf(m_con.m_config), textOf(expectedConfig()));  // new
  EXPECT_EQ(m_con.m_gtwConfig.M_uNegoMech, 3u);                  // old
  EXPECT_EQ(bridge.aCalls.size(), 1u);
}

// The stand-in bridge (a build without a logon mechanism) shares no
// mechanism: the parcels are taken and no security record is made.
TEST_F(ConfigExchange, WithTheStandInBridgeMechanismsAreSkipped) {
  BridgeGuard guard(&unavailableSecurityBridge());
  const Bytes abReply = replyMessage(10, {configRespParcel(), authMechParcel()});
  plat::Error e = configMessageHandshake(m_con, answer(abReply));
  EXPECT_FALSE(e) << e.text();
  // No security record and no error: the mechanism parcel is not a reason to fail the exchange.
  EXPECT_EQ(m_con.m_pSecurity, nullptr);
  EXPECT_EQ(m_con.m_config.M_uFirstSessionNumber, 5u);
}

TEST_F(ConfigExchange, GatewayRecordReplacedOnlyByAGatewayParcel) {
  // These replies hold no mechanism parcel, so the exchange has no call to make and runs without
  // any bridge installed.
  BridgeGuard guard(nullptr);
  // Two gateway parcels: the last one's record stays.
  const Bytes abSecond = {0x00, 0xA5, 0x00, 0x0D, 0, 0, 0, 1, 0x00, 0x0C, 0x00, 0x05, 0x02};
  ASSERT_FALSE(configMessageHandshake(m_con, answer(replyMessage(10, {configRespParcel(), gtwConfigParcel(), abSecond}))));
  EXPECT_EQ(m_con.m_gtwConfig.M_uNegoMech, 2u);
  // The second parcel replaces the record as a whole and is not merged into it: SSO support was 2
  // in the first parcel and is absent from the second, so it is back at 0.
  EXPECT_EQ(m_con.m_gtwConfig.M_uSSOSupport, 0u);

  // A second exchange (the chosen socket after vetting) without one: the
  // config record is new, the gateway record stays.
  ASSERT_FALSE(configMessageHandshake(m_con, answer(replyMessage(10, {minimalConfigRespParcel(9)}))));
  EXPECT_EQ(m_con.m_config.M_uFirstSessionNumber, 9u);
  // The earlier exchange reported two vprocs. A count of 0 shows that the config record was
  // replaced too, not filled in on top of the old one.
  EXPECT_EQ(m_con.m_config.M_uIFPCount, 0u);
  EXPECT_EQ(m_con.m_config.M_sInDoubtSessionsExist, "Y");
  // Still the value from the first exchange, since the new reply had no gateway parcel.
  EXPECT_EQ(m_con.m_gtwConfig.M_uNegoMech, 2u);
}

TEST_F(ConfigExchange, MalformedReplies) {
  BridgeGuard guard(nullptr);
  m_con.m_config.M_uFirstSessionNumber = 77;
  // A Config Response whose body ends inside the fixed part.
  plat::Error err = configMessageHandshake(m_con, answer(replyMessage(10, {{0x00, 0x2B, 0x00, 0x08, 0, 0, 0, 1}})));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Malformed PCLCONFIGRESP parcel"), std::string::npos) << err.text();
  EXPECT_EQ(m_con.m_config.M_uFirstSessionNumber, 77u);

  // A Config Response that declares more bytes than the reply holds.
  Bytes abCut = configRespParcel();
  // Cuts the parcel to 100 bytes but leaves its header at 264. This is caught when the reply is
  // split, before the Config Response is decoded, hence the different message.
  abCut.resize(100);
  err = configMessageHandshake(m_con, answer(replyMessage(10, {abCut})));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("parcel 1 of 1 (PCLCONFIGRESP) declares 264 bytes, but 100 remain"), std::string::npos)
      << err.text();
  EXPECT_EQ(m_con.m_config.M_uFirstSessionNumber, 77u);

  // A later parcel whose length is below its header's: the split stops
  // there and the walk reports it.
  err = configMessageHandshake(m_con,
                               answer(replyMessage(10, {minimalConfigRespParcel(9), {0x00, 0xA7, 0x00, 0x02, 0, 0}})));
  ASSERT_TRUE(err);
  // The first parcel is valid here, so the failure must come from the walk, which names the parcel
  // by its position.
  EXPECT_NE(err.text().find("parcel 2 of 2 cannot be read"), std::string::npos) << err.text();

  // A malformed gateway parcel fails the exchange too.
  err = configMessageHandshake(
      m_con, answer(replyMessage(10, {minimalConfigRespParcel(9), {0x00, 0xA5, 0x00, 0x06, 0x00, 0x00}})));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Malformed PCLGTWCONFIG parcel"), std::string::npos) << err.text();
}

TEST_F(ConfigExchange, LogLines) {
  FakeBridge bridge;
  BridgeGuard guard(&bridge);
  m_con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG | LOG_DUMP;
  // Both texts contain "Secret", so the single search near the end covers the password and the
  // logon data together.
  m_con.m_params.M_sPassword = "pw-Secret-1";
  m_con.m_params.M_sLogData = "token=tok-Secret-2";
  const Bytes abReply = replyMessage(10, {configRespParcel(), gtwConfigParcel(), authMechParcel()});
  CaptureStdout();
  plat::Error err = configMessageHandshake(m_con, answer(abReply));
  // Read before the assertion, so that the capture has ended even if the test stops on the next
  // line.
  const std::string sOut = GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  const std::string sCon = m_con.String();
  // Each fragment is looked for on its own, so this list does not check the order. The number
  // after a parcel's name is its kind in decimal: 165 is 0xA5 and 167 is 0xA7.
  for (const std::string& sLine : std::vector<std::string>{
           "> enter parseConfigResponse " + sCon,
           "Config Response = {M_uFirstSessionNumber:5 M_uFirstRequestNumber:7 M_uMaxSessionCount:300 "
           "M_uIFPCount:2 M_aVProcs:[{M_uVProcNumber:16 M_uVProcState:1} {M_uVProcNumber:16383 M_uVProcState:2}] "
           "M_uAMPCount:3 M_auAMPNumbers:[0 1 2] M_uDefaultCharsetCode:191 M_uCharsetCount:1 "
           "M_aCharsets:[{M_sCharsetName:UTF8 M_uCharsetCode:191 m_uInternationalHash:7}] "
           "M_sInDoubtSessionsExist:N m_uExtensionAreaFollows:1 M_sDefaultTransactionSemantics:A ",
           "< leave parseConfigResponse " + sCon,
           "Parcel 1 of 3 PCLCONFIGRESP 43\n",
           "Parcel 2 of 3 PCLGTWCONFIG 165\n",
           "> enter parseGtwConfig " + sCon,
           "GtwConfig Response = {M_uSSOSupport:2 ",
           "< leave parseGtwConfig " + sCon,
           "Parcel 3 of 3 PCLAUTHMECH 167\n",
           "gss_append_common_mechs_list SUCCESS\n",
       }) {
    EXPECT_NE(sOut.find(sLine), std::string::npos) << sLine << "\n--- in ---\n" << sOut;
  }
  // Log lines print the connection's text form, and this makes sure that its credentials stay out
  // of them at the trace, debug and dump settings.
  EXPECT_EQ(sOut.find("Secret"), std::string::npos) << sOut;
  // The first parcel line comes after the Config Response has been decoded.
  EXPECT_LT(sOut.find("< leave parseConfigResponse"), sOut.find("Parcel 1 of 3"));
}

TEST_F(ConfigExchange, ZeroFeatureFlagWritesNoDebugLine) {
  m_con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG;
  CaptureStdout();
  plat::Result<gtwConfig> r = parseGtwConfig(m_con, Bytes{0x00, 0xA5, 0x00, 0x08, 0, 0, 0, 0});
  const std::string sOut = GetCapturedStdout();
  ASSERT_FALSE(r.err);
  // The record is not logged when the flag is 0, because no feature was read. The trace line
  // checked next proves that logging was on and that the parse left in the normal way.
  EXPECT_EQ(sOut.find("GtwConfig Response"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("< leave parseGtwConfig"), std::string::npos) << sOut;
}

// Sessions opened at the same time hand their mechanisms to the bridge one
// at a time.
TEST_F(ConfigExchange, BridgeCallsAreSerialised) {
  // Detects overlapping calls without a lock of its own. The members are atomic because the test
  // must stay well defined even if the calls do run at the same time.
  struct SlowBridge : securityBridge {
    std::atomic<int> nInside{0};
    std::atomic<bool> bOverlap{false};
    std::atomic<int> nCalls{0};
    uint32_t gss_append_common_mechs_list(security_struct**, uint64_t, uint32_t*, ByteView) override {
      // fetch_add returns the count before the addition, so anything but 0 means that another
      // thread is still inside.
      if (nInside.fetch_add(1) != 0) bOverlap = true;
      // Stretches each call to about two milliseconds, so that calls which are not serialised are
      // very likely to meet.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      nInside.fetch_sub(1);
      ++nCalls;
      return 0;
    }
  } bridge;
  // The bridge is shared by the whole process, so it is installed before the first thread starts
  // and removed after the last one has been joined.
  BridgeGuard guard(&bridge);
  const Bytes abReply = replyMessage(10, {minimalConfigRespParcel(1), authMechParcel(), authMechParcel()});
  std::vector<std::thread> aThreads;
  std::atomic<int> nFailures{0};
  for (int i = 0; i < 4; ++i) {
    aThreads.emplace_back([&] {
      // Each thread has a connection of its own. The bridge and the read-only reply are what they
      // share, so the serialisation cannot come from a lock held per connection.
      corvantaConnection con;
      if (configMessageHandshake(con, [&](ByteView) { return plat::Result<Bytes>{abReply, {}}; })) ++nFailures;
    });
  }
  for (std::thread& t : aThreads) t.join();
  EXPECT_EQ(nFailures, 0);
  // Four threads with two mechanism parcels each make eight calls. The count rules out that the
  // calls failed to overlap simply because some were left out.
  EXPECT_EQ(bridge.nCalls, 8);
  EXPECT_FALSE(bridge.bOverlap);
}
