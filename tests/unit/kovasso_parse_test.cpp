// The security bridge's readers and writers: the gateway's logon-mechanism
// parcel (hand-made bytes, with lengths that lie), mechanism property and
// user-property records, the logon text in its 8-bit and 16-bit forms with
// the masked form for logs, the OID dump and the log line's prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "corvantasql/session/kovasso.h"
#include "corvantasql/session/kovasso_parse.h"

namespace {

using corvantasql::logonTextForm;

// Takes ints so that hex numbers and character constants can stand in one list; each is cut to its
// low 8 bits.
plat::Bytes bytes(std::initializer_list<int> l) {
  plat::Bytes ab;
  for (int v : l) ab.push_back(static_cast<uint8_t>(v));
  return ab;
}

std::string str(const plat::Bytes& ab) { return std::string(ab.begin(), ab.end()); }

// Flavor 167, length 0x27, extension 1, OID length 3 (2a 86 48), then a
// default-mechanism record (id 16, length 12, type 3, value 1) and a
// default-negotiating record (id 112) whose value is 0.
const plat::Bytes kParcel = bytes({0x00, 0xa7, 0x00, 0x27, 0, 0, 0, 1, 0, 0, 0, 3, 0x2a, 0x86, 0x48,
                                   0x00, 0x10, 0x00, 0x0c, 0, 0, 0, 3, 0, 0, 0, 1,
                                   0x00, 0x70, 0x00, 0x0c, 0, 0, 0, 3, 0, 0, 0, 0});

// The result has two layers: no value at all for another flavor, and otherwise an error or the
// parsed parcel. The length 0x27 is 39, which is 12 header bytes, 3 of OID and two records of 12.
TEST(KovassoParcel, ReadsOidAndDefaultMarks) {
  auto r = corvantasql::parseAuthMechParcel(kParcel);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->err.ok()) << r->err.text();
  EXPECT_EQ(r->value.abOid.size(), 3u);
  EXPECT_EQ(r->value.abOid[0], 0x2a);
  EXPECT_TRUE(r->value.bServerDefault);
  EXPECT_FALSE(r->value.bServerDefaultNego);  // id 112 with value 0
  EXPECT_FALSE(r->value.bRecordsCutShort);
}

TEST(KovassoParcel, ExtensionFlagOtherThanOneReadsNoRecords) {
  plat::Bytes ab = kParcel;
  // Byte 7 is the low byte of the extension field. The parcel still parses without error, but its
  // records are not looked at, so the default mark in them has no effect.
  ab[7] = 2;
  auto r = corvantasql::parseAuthMechParcel(ab);
  ASSERT_TRUE(r.has_value() && r->err.ok());
  EXPECT_FALSE(r->value.bServerDefault);
}

TEST(KovassoParcel, OtherFlavorIsIgnored) {
  plat::Bytes ab = kParcel;
  // Turns 167 into 168. The answer is an empty optional and not an error, so a caller can pass
  // over parcels meant for others.
  ab[1] = 0xa8;
  EXPECT_FALSE(corvantasql::parseAuthMechParcel(ab).has_value());
}

// A bad parcel or OID length is an error, as the mechanism itself cannot be trusted to be read. A
// bad record length only ends the walk: marks read before it are kept and bRecordsCutShort is set.
TEST(KovassoParcel, LengthsThatDoNotFitAreRefusedOrEndTheWalk) {
  struct tc {
    const char* psz;
    // Edits a copy of kParcel. Byte 3 is the low byte of the parcel length, bytes 8 to 11 hold the
    // OID length, and bytes 18 and 30 are the low bytes of the two record lengths, the records
    // starting at 15 and 27.
    std::function<void(plat::Bytes&)> fEdit;
    bool bError;
    bool bCutShort;
    bool bDefault;
  };
  // After the header 39 - 12 = 27 bytes remain, so an OID length of 0x1c, 28, is the first that
  // does not fit. With 0xfffffffe, adding the 12 in 32 bits would wrap to 10 and seem to fit. A
  // second record of 13 bytes overruns the 12 left, and a parcel cut to 31 bytes leaves 4 of that
  // record's header.
  const std::vector<tc> cases = {
      {"header only", [](plat::Bytes& ab) { ab.resize(3); }, true, false, false},
      {"parcel length past the bytes", [](plat::Bytes& ab) { ab[3] = 0x28; }, true, false, false},
      {"parcel length below the header", [](plat::Bytes& ab) { ab[3] = 11; }, true, false, false},
      {"OID length past the parcel", [](plat::Bytes& ab) { ab[11] = 0x1c; }, true, false, false},
      {"OID length near 2^32", [](plat::Bytes& ab) { ab[8] = 0xff; ab[9] = 0xff; ab[10] = 0xff; ab[11] = 0xfe; }, true, false, false},
      {"OID length 0", [](plat::Bytes& ab) { ab[11] = 0; }, true, false, false},
      // A record length of 0 would never advance: the walk ends there.
      {"record length 0", [](plat::Bytes& ab) { ab[18] = 0; }, false, true, false},
      {"record length 4", [](plat::Bytes& ab) { ab[18] = 4; }, false, true, false},
      {"second record past the parcel", [](plat::Bytes& ab) { ab[30] = 0x0d; }, false, true, true},
      // The parcel's own length ends the record area, not the bytes given.
      {"trailing bytes beyond the length", [](plat::Bytes& ab) { ab.push_back(0xee); ab.push_back(0xee); }, false, false, true},
      {"record area cut inside a header", [](plat::Bytes& ab) { ab.resize(0x1f); ab[3] = 0x1f; }, false, true, true},
  };
  for (const tc& c : cases) {
    plat::Bytes ab = kParcel;
    c.fEdit(ab);
    auto r = corvantasql::parseAuthMechParcel(ab);
    // The flavor is intact in each case, so a bad length must come back as an error and never as a
    // parcel to ignore.
    ASSERT_TRUE(r.has_value()) << c.psz;
    EXPECT_EQ(!r->err.ok(), c.bError) << c.psz;
    // On an error the parsed fields have no meaning, so the two other columns are compared only
    // for parcels that were accepted.
    if (!c.bError) {
      EXPECT_EQ(r->value.bRecordsCutShort, c.bCutShort) << c.psz;
      EXPECT_EQ(r->value.bServerDefault, c.bDefault) << c.psz;
    }
  }
}

// Fields are copied in the machine's own byte order, unlike the gateway's parcel, which has the
// high byte first. The buffer is at least 12 bytes, so a record can claim a shorter length and
// still have room for its fields.
plat::Bytes hostRecord(uint16_t id, uint16_t len, uint32_t type, uint32_t value) {
  plat::Bytes ab(len < 12 ? 12 : len, 0);
  std::memcpy(ab.data(), &id, 2);
  std::memcpy(ab.data() + 2, &len, 2);
  std::memcpy(ab.data() + 4, &type, 4);
  std::memcpy(ab.data() + 8, &value, 4);
  return ab;
}

// The walk returns true only when it reaches the end of the bytes. The 16-byte record shows that
// each step uses the record's own length, and a length of 0 stops the walk before the callback
// sees that record.
TEST(KovassoProperties, WalkStopsAtARecordThatCannotBeRead) {
  plat::Bytes ab = hostRecord(16, 12, 3, 1);
  plat::Bytes b = hostRecord(41, 16, 1, 7);
  ab.insert(ab.end(), b.begin(), b.end());
  std::vector<std::pair<uint16_t, uint32_t>> seen;
  EXPECT_TRUE(corvantasql::walkMechProperties(ab, [&](uint16_t id, uint32_t v) { seen.push_back({id, v}); }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::pair<uint16_t, uint32_t>{41, 7}));
  plat::Bytes zero = hostRecord(16, 0, 3, 1);
  seen.clear();
  EXPECT_FALSE(corvantasql::walkMechProperties(zero, [&](uint16_t id, uint32_t v) { seen.push_back({id, v}); }));
  EXPECT_TRUE(seen.empty());
  plat::Bytes past = hostRecord(16, 12, 3, 1);
  // The length is overwritten afterwards because hostRecord would make the buffer 200 bytes long
  // if it were given that length, and the record would then fit.
  uint16_t len = 200;
  std::memcpy(past.data() + 2, &len, 2);
  EXPECT_FALSE(corvantasql::walkMechProperties(past, [&](uint16_t, uint32_t) { FAIL(); }));
}

// Only integer and boolean records have a value word: a string record with
// id 24 and the text "abc" (length 3, then the bytes) gives no number.
TEST(KovassoProperties, OnlyNumericRecordsGiveAValue) {
  // Written low byte first, which matches hostRecord on a little-endian machine. Id, length, type
  // 2 and the text length take 10 bytes, the text 3, and three zeros fill the record up to 16.
  const uint8_t abString[] = {24, 0, 16, 0, 2, 0, 0, 0, 3, 0, 'a', 'b', 'c', 0, 0, 0};
  plat::Bytes ab(std::begin(abString), std::end(abString));
  // Types 1 and 3 reach the callback; type 2 and type 7 are stepped over by their length without
  // ending the walk, so the result is still true.
  for (const plat::Bytes& b : {hostRecord(25, 12, 1, 600), hostRecord(18, 12, 3, 1), hostRecord(22, 12, 7, 9)}) {
    ab.insert(ab.end(), b.begin(), b.end());
  }
  std::vector<std::pair<uint16_t, uint32_t>> seen;
  EXPECT_TRUE(corvantasql::walkMechProperties(ab, [&](uint16_t id, uint32_t v) { seen.push_back({id, v}); }));
  const std::vector<std::pair<uint16_t, uint32_t>> expected = {{25, 600}, {18, 1}};
  EXPECT_EQ(seen, expected);
}

// The header is six bytes: id, record length, text length. Both lengths come from the caller and
// are not worked out from the text, so a test can make them disagree with it; honest ones for
// "bob" are 9 and 3.
plat::Bytes userRecord(uint16_t id, uint16_t recordLength, uint16_t textLength, const std::string& s) {
  plat::Bytes ab(6, 0);
  std::memcpy(ab.data(), &id, 2);
  std::memcpy(ab.data() + 2, &recordLength, 2);
  std::memcpy(ab.data() + 4, &textLength, 2);
  ab.insert(ab.end(), s.begin(), s.end());
  return ab;
}

// The log is the record with id 20, and the record before it is stepped over by its length of 9.
// Whatever cannot be read gives an empty string, including a record length of 0, which would
// otherwise keep the walk in one place.
TEST(KovassoUserProperties, NegotiationLogLengthIsCheckedAgainstItsRecord) {
  plat::Bytes ab = userRecord(1, 9, 3, "bob");
  plat::Bytes log = userRecord(20, 11, 5, "tried");
  ab.insert(ab.end(), log.begin(), log.end());
  EXPECT_EQ(corvantasql::findNegotiationLog(ab), "tried");
  // A text length that runs past its record (and the buffer) is not read.
  plat::Bytes lying = userRecord(20, 11, 0xfff0, "tried");
  EXPECT_EQ(corvantasql::findNegotiationLog(lying), "");
  plat::Bytes zero = userRecord(1, 0, 0, "");
  EXPECT_EQ(corvantasql::findNegotiationLog(zero), "");
}

TEST(KovassoLogonText, EightBitFormsWorkedOutByHand) {
  struct tc {
    const char* psz;
    std::string sUser, sPassword, sData;
    std::string sExpected;
  };
  // Quotes around the result follow the quotes of the input, so unquoted parts give unquoted text.
  // In the user name "@@" must not look like the separator: in u@R@@x@ the first at-sign passes,
  // the pair is escaped, and so is the last, which would otherwise run into the separator that
  // follows.
  const std::vector<tc> cases = {
      {"slash in password", "\"ab\"", "\"c/d\"", "", "\"ab@@c\\/d\""},
      {"with logon data", "\"ab\"", "\"c/d\"", "x=y", "\"ab@@c\\/d\" x=y"},
      {"tab", "\"u\"", "\"a\tb\"", "", "\"u@@a\\tb\""},
      {"backspace and line feed", "\"u\"", "\"\b\n\"", "", "\"u@@\\b\\n\""},
      {"doubled quote passes", "\"u\"", "\"a\"\"b\"", "", "\"u@@a\"\"b\""},
      {"empty password", "\"u\"", "", "", "\"u@@\""},
      {"unquoted", "u", "p", "", "u@@p"},
      // A separator in the user name adds no component; a lone at-sign
      // names the user's realm and passes.
      {"slash and at-signs in user", "\"a/b@@c\"", "\"p\"", "", "\"a\\/b\\@\\@c@@p\""},
      {"user with its realm", "\"u@R.X\"", "\"p\"", "", "\"u@R.X@@p\""},
      {"realm and a doubled at-sign", "\"u@R@@x@\"", "\"p\"", "", "\"u@R\\@\\@x\\@@@p\""},
      {"three at-signs", "\"@@@\"", "\"p\"", "", "\"\\@\\@\\@@@p\""},
      {"backslash in user", "\"a\\b\"", "\"p\"", "", "\"a\\\\b@@p\""},
  };
  for (const tc& c : cases) {
    auto r = corvantasql::buildDirectSignOnText(logonTextForm::EightBit, plat::asBytes(c.sUser),
                                                plat::asBytes(c.sPassword), plat::asBytes(c.sData), false);
    ASSERT_TRUE(r.err.ok()) << c.psz;
    EXPECT_EQ(str(r.value), c.sExpected) << c.psz;
  }
  // The first case again, byte by byte, so that the escaping in the C++ literals above cannot hide
  // a wrong backslash: 2 quotes, 2 + 2 bytes for user and separator, and 4 for the password with
  // its escape make 10.
  auto r = corvantasql::buildDirectSignOnText(logonTextForm::EightBit, plat::asBytes("\"ab\""),
                                              plat::asBytes("\"c/d\""), {}, false);
  EXPECT_EQ(r.value.size(), 10u);
  EXPECT_EQ(r.value, bytes({0x22, 'a', 'b', 0x40, 0x40, 'c', 0x5c, 0x2f, 'd', 0x22}));
}

plat::Bytes utf16(const std::string& s) {
  plat::Bytes ab;
  for (char c : s) {
    ab.push_back(static_cast<uint8_t>(c));
    ab.push_back(0);
  }
  return ab;
}

TEST(KovassoLogonText, SixteenBitFormWorkedOutByHand) {
  plat::Bytes abUser = utf16("\"ab\"");
  plat::Bytes abPassword = utf16("\"c/d\"");
  // Offset 4 lies behind the quote and the "c", two bytes each, so a whole unit goes in just
  // before the real slash. Its low byte is also 0x2f, and a scan by single bytes would escape it.
  abPassword.insert(abPassword.begin() + 4, {0x2f, 0x01});  // U+012F: second byte not 0, never escaped
  auto r = corvantasql::buildDirectSignOnText(logonTextForm::Utf16, abUser, abPassword, utf16("x"), false);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.value, bytes({0x22, 0, 'a', 0, 'b', 0, 0x40, 0, 0x40, 0, 'c', 0, 0x2f, 0x01, 0x5c, 0, 0x2f, 0, 'd', 0,
                            0x22, 0, 0x20, 0, 'x', 0}));
  // Three bytes are not a whole number of 16-bit units, so the text is refused.
  EXPECT_FALSE(corvantasql::buildDirectSignOnText(logonTextForm::Utf16, utf16("u"), plat::asBytes("odd"), {}, false)
                   .err.ok());
}

// The last argument, true, asks for the masked form. Password and data each become four stars
// whatever their length, so not even the length shows, while the user name stays readable.
TEST(KovassoLogonText, MaskedFormHoldsNoSecretByte) {
  const std::string sPassword = "\"s3cr/t\"";
  const std::string sData = "tok=ZZZ";
  for (logonTextForm form : {logonTextForm::EightBit, logonTextForm::Utf16}) {
    plat::Bytes abP = form == logonTextForm::Utf16 ? utf16(sPassword) : plat::toBytes(sPassword);
    plat::Bytes abD = form == logonTextForm::Utf16 ? utf16(sData) : plat::toBytes(sData);
    plat::Bytes abU = form == logonTextForm::Utf16 ? utf16("\"me\"") : plat::toBytes("\"me\"");
    auto r = corvantasql::buildDirectSignOnText(form, abU, abP, abD, true);
    ASSERT_TRUE(r.err.ok());
    std::string s;
    // Dropping the zero bytes brings the 16-bit result back to plain characters, so one expected
    // text serves both forms. This works because the masked text is ASCII.
    for (uint8_t b : r.value)
      if (b) s += static_cast<char>(b);
    EXPECT_EQ(s, "\"me@@****\" ****");
  }
  // A single quote character cannot be both the opening and the closing quote, so this user name
  // is an error.
  EXPECT_FALSE(
      corvantasql::buildDirectSignOnText(logonTextForm::EightBit, plat::asBytes("\""), plat::asBytes("p"), {}, false)
          .err.ok());
}

TEST(KovassoText, NamesOidDumpAndLogPrefix) {
  EXPECT_EQ(corvantasql::padMechName8("QX2"), "QX2     ");
  // A name that is too long is cut to its first eight characters, with no error reported.
  EXPECT_EQ(corvantasql::padMechName8("LONGERNAME"), "LONGERNA");
  EXPECT_EQ(corvantasql::mechName8("KRB5    "), "KRB5");
  EXPECT_EQ(corvantasql::buildTargetNameText("gw1"), "CORVANTA/gw1");
  // The first byte holds two numbers, 0x2a = 42 = 1 * 40 + 2. A set high bit means that the number
  // goes on: 86 48 is 6 * 128 + 72 = 840, and 86 f7 12 gives 113554.
  const plat::Bytes abKrb5 = bytes({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02});
  EXPECT_EQ(corvantasql::formatOidDump("gss_call desired_mech", abKrb5),
            "gss_call desired_mech length = 9 (0x09) raw hex bytes = 2a 86 48 86 f7 12 01 02 02 oid = "
            "1.2.840.113554.1.2.2");
  // Each byte has the high bit set, so no number in this OID ever ends, and its 200 bytes would
  // need about 600 characters of hex. The hex part and the dotted part are each held to 99
  // characters.
  plat::Bytes abLong(200, 0x81);
  std::string s = corvantasql::formatOidDump("t", abLong);
  EXPECT_LE(s.size(), std::string("t length = 200 (0xc8) raw hex bytes =  oid = ").size() + 99 + 99);
  EXPECT_TRUE(std::regex_match(corvantasql::kovassoLogPrefix("DEBUG", 123),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[tid \d+\] KOVASSO-DEBUG kovasso:123 )")));
  uint8_t item[16];
  // The name is padded to eight characters, the two flags become "D" and "N", and the rest of the
  // item is zero. The comparison gives its length because of those zeros.
  corvantasql::writeAvailableMechItem(item, 16, "QX2", true, false);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item), 16), std::string("QX2     DN\0\0\0\0\0\0", 16));
}

// This program links no logon mechanism: sessions keep the stand-in
// bridge, so that the library is never asked to configure without one.
// This program links the library's default mechanism: the library's own
// bridge serves while none is installed.
TEST(KovassoDefault, LinkedMechanismMakesTheLibraryBridgeTheDefault) {
  // Compares addresses, so the default has to be the very same bridge object and not another one
  // of the same type.
  EXPECT_EQ(&corvantasql::defaultSecurityBridge(), &corvantasql::kovassoSecurityBridge());
}

}  // namespace
