// Logon data: the value reader, the key=value items after a keyless first
// item, and the Kerberos logon-data check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qvel/qvel_logondata.h"
#include "qxgss/qvellogon.h"

namespace {

// A mapper in the shape of the mechanisms' own: small statuses into a
// range of its own, everything else unchanged.
OM_uint32 testMapper(std::int32_t s) {
  // The cast turns a negative status into a large unsigned number, so the single comparison lets
  // only 0 to 29 into the range. Status 16 becomes 0xe3000110, while -1 becomes 0xffffffff and is
  // returned as it is.
  auto u = static_cast<OM_uint32>(s);
  return u <= 29 ? 0xe3000100u + u : u;
}

// One call of GetString: the text given, the value expected in the buffer, and the text the
// returned pointer should lead to. An empty optional stands for a null pointer, which is not the
// same as a pointer to an empty rest.
struct ValueCase {
  std::string input;
  std::string value;
  std::optional<std::string> rest;
};

class ValueReader : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueReader, ReadsOneValue) {
  const ValueCase& c = GetParam();
  // Room for the whole input and a terminator is enough, as no value in the table is longer than
  // its input. The 'Z' filling means that the terminator has to come from the call and not from
  // zeroed memory.
  std::vector<char> s(c.input.size() + 1, 'Z');
  const char* rest = GetString(c.input.c_str(), s.data());
  EXPECT_EQ(std::string(s.data()), c.value);
  if (c.rest) {
    // This has to stop the test, since building a std::string from a null pointer is undefined.
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(rest), *c.rest);
  } else {
    EXPECT_EQ(rest, nullptr);
  }
}

// An unquoted value ends at a blank, a control character or a comma; blanks after it are skipped,
// but a comma stays in the rest, so "v  ,w" gives "v" and ",w". Bytes above 0x7F belong to the
// value. A quote doubled inside its own kind stands for one, the other kind is plain text, and an
// unclosed quote runs to the end. Leading blanks are not skipped first: " lead" gives an empty
// value and leaves "lead".
INSTANTIATE_TEST_SUITE_P(
    Values, ValueReader,
    testing::Values(ValueCase{"bob rest", "bob", "rest"}, ValueCase{"\"a b\" c", "a b", "c"},
                    ValueCase{"'it''s' x", "it's", "x"}, ValueCase{"\"a\"\"b\"", "a\"b", std::nullopt},
                    ValueCase{"'a\"b'", "a\"b", std::nullopt}, ValueCase{"\"open", "open", std::nullopt},
                    ValueCase{"   ", "", std::nullopt}, ValueCase{"", "", std::nullopt},
                    ValueCase{" \t\n", "", std::nullopt}, ValueCase{"a,b", "a", ",b"},
                    ValueCase{"\"ab\"cd ef", "ab", "cd ef"}, ValueCase{"a\tb", "a", "b"},
                    ValueCase{"a\x01\x02" "b", "a", "b"}, ValueCase{"x\xC3\xA9 y", "x\xC3\xA9", "y"},
                    ValueCase{" lead", "", "lead"}, ValueCase{"v  ,w", "v", ",w"},
                    ValueCase{"''", "", std::nullopt}, ValueCase{"\"\"\"\"", "\"", std::nullopt}));

// Without a text the buffer still becomes an empty string, so the 'x' in front is overwritten.
// Without a buffer the call returns null, even though there is text to read.
TEST(ValueReader, NoTextOrNoRoom) {
  char s[4] = "xyz";
  EXPECT_EQ(GetString(nullptr, s), nullptr);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(GetString("abc", nullptr), nullptr);
}

// The eleven outputs, by name.
const char* const kNames[] = {"upn", "authcid", "password", "realm", "authzid", "mech",
                              "user", "profile", "userproperties", "cred", "token"};
using Outputs = std::map<std::string, std::string>;

// What one call left behind. An output that stayed null has no entry in the map, while an item
// given with an empty value has an entry with empty text, so the two cases can be told apart.
struct Parsed {
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  Outputs out;
  bool allNull = true;
};

// Calls the parser with the outputs named in the last argument and passes a null pointer for the
// others; an empty list asks for all eleven. Returned texts are copied and released here, so a
// Parsed owns no C memory.
Parsed parse(const char* input, std::uint32_t f = QVEL_FLAG_UNESCAPE_ALL, std::vector<std::string> wanted = {}) {
  char* v[11];
  for (char*& p : v) p = reinterpret_cast<char*>(0x1);  // must be cleared by the call
  auto want = [&](int i) {
    if (wanted.empty()) return true;
    for (const auto& w : wanted) {
      if (w == kNames[i]) return true;
    }
    return false;
  };
  char** pp[11];
  // The index ties three things together: the name in kNames, the slot in v and the position in
  // the argument list below. Changing the order of one alone would file values under the wrong
  // name.
  for (int i = 0; i < 11; ++i) pp[i] = want(i) ? &v[i] : nullptr;
  Parsed r;
  r.major = qvel_parse_logon_f(testMapper, &r.minor, input, pp[0], pp[1], pp[2], pp[3], pp[4], pp[5], pp[6], pp[7],
                               pp[8], pp[9], pp[10], f);
  for (int i = 0; i < 11; ++i) {
    if (pp[i] == nullptr) continue;
    // The text is copied before it is released, because the release also sets the pointer to null.
    if (v[i] != nullptr) {
      r.allNull = false;
      r.out[kNames[i]] = v[i];
      qvel_free_secret_text(&v[i]);
    }
  }
  return r;
}

// One input with its flags and expected result. The status is the one before mapping, so 16 is
// looked for as 0xe3000110; when it is not zero the expected outputs are not compared.
struct LogonCase {
  const char* input;
  std::uint32_t flags;
  std::int32_t status;  // 0: success
  Outputs out;
};

// gtest prints the parameter of a failing case through this operator, so the input text shows up
// in the report.
std::ostream& operator<<(std::ostream& os, const LogonCase& c) { return os << c.input; }

class LogonData : public testing::TestWithParam<LogonCase> {};

TEST_P(LogonData, TakesItemsApart) {
  const LogonCase& c = GetParam();
  Parsed r = parse(c.input, c.flags);
  if (c.status == 0) {
    EXPECT_EQ(r.major, GSS_S_COMPLETE);
    // Success has a minor status of its own here; it is not zero.
    EXPECT_EQ(r.minor, 0x21000064u);
    EXPECT_EQ(r.out, c.out);
  } else {
    EXPECT_EQ(r.major, GSS_S_FAILURE);
    EXPECT_EQ(r.minor, 0xe3000100u + static_cast<OM_uint32>(c.status));
    EXPECT_TRUE(r.allNull) << "outputs are cleared on failure";
  }
}

constexpr std::uint32_t kAll = QVEL_FLAG_UNESCAPE_ALL;
constexpr std::uint32_t kPw = QVEL_FLAG_UNESCAPE_PASSWORD;

// With all flags, "bob@CORP@@s\/x" keeps its written form as upn, gives "bob@CORP" as authcid and
// the unescaped "s/x" as password. Keys match without regard to case. A comma ends the reading, so
// in "token=abc,user=bob" the user is not set and the call still succeeds. An output filled twice
// has its own status for each key, and the keyless item counts as a filling: after "bob@@secret"
// an authcid item gives 9 and a password item 10. Status 16 covers unknown keys, missing values
// and a malformed keyless item.
INSTANTIATE_TEST_SUITE_P(
    Items, LogonData,
    testing::Values(
        // The bridge's text: a quoted user@@password, a blank, then items.
        LogonCase{"\"bob@@secret\" user=alice", kAll, 0,
                  {{"upn", "bob@@secret"}, {"authcid", "bob"}, {"password", "secret"}, {"user", "alice"}}},
        LogonCase{"\"bob@CORP@@s\\/x\" profile=P1", kAll, 0,
                  {{"upn", "bob@CORP@@s\\/x"}, {"authcid", "bob@CORP"}, {"password", "s/x"}, {"profile", "P1"}}},
        LogonCase{"\"bob\"", kAll, 0, {{"upn", "bob"}, {"authcid", "bob"}}},
        LogonCase{"\"u@@p\" token=abc user=bob", kAll, 0,
                  {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}, {"token", "abc"}, {"user", "bob"}}},
        LogonCase{"\"u@@p\" token=abc,user=bob", kAll, 0,
                  {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}, {"token", "abc"}}},
        LogonCase{"\"u@@p\" TOKEN=abc Mech=QX2", kAll, 0,
                  {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}, {"token", "abc"}, {"mech", "QX2"}}},
        LogonCase{"\"u@@p\" user=\"a b\" profile='it''s'", kAll, 0,
                  {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}, {"user", "a b"}, {"profile", "it's"}}},
        LogonCase{"\"u@@p\" token=   ", kAll, 0,
                  {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}, {"token", ""}}},
        LogonCase{"\"u@@p\"  , anything at all", kAll, 0, {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}}},
        LogonCase{"\"u@@p\" realm=R authzid=Z userproperties=UP cred=C", kAll, 0,
                  {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}, {"realm", "R"}, {"authzid", "Z"},
                   {"userproperties", "UP"}, {"cred", "C"}}},
        LogonCase{"user=bob profile=x", kAll, 0, {{"user", "bob"}, {"profile", "x"}}},
        LogonCase{"password=pw authcid=me", kAll, 0, {{"password", "pw"}, {"authcid", "me"}}},
        LogonCase{",,skip,\"u@@p\" user=bob", kAll, 0,
                  {{"upn", "u@@p"}, {"authcid", "u"}, {"password", "p"}, {"user", "bob"}}},
        LogonCase{"", kAll, 0, {}},
        LogonCase{"   ", kAll, 0, {}},
        // Failures, each with its status.
        LogonCase{",,skip \"u@@p\"", kAll, 8, {}},
        LogonCase{",,skip", kAll, 8, {}},
        LogonCase{"\"bob@@secret\" authcid=eve", kAll, 9, {}},
        LogonCase{"\"u@@p\" password=a", kAll, 10, {}},
        LogonCase{"realm=a realm=b", kAll, 11, {}},
        LogonCase{"authzid=a authzid=b", kAll, 12, {}},
        LogonCase{"mech=a mech=b", kAll, 13, {}},
        LogonCase{"\"u@@p\" user=a user=b", kAll, 14, {}},
        LogonCase{"profile=a profile=b", kAll, 15, {}},
        LogonCase{"userproperties=a userproperties=b", kAll, 25, {}},
        LogonCase{"token=a token=b", kAll, 26, {}},
        LogonCase{"cred=a cred=b", kAll, 29, {}},
        LogonCase{"\"u@@p\" user=bob extra", kAll, 16, {}},
        LogonCase{"\"u@@p\" user=", kAll, 16, {}},
        LogonCase{"\"u@@p\" other=1", kAll, 16, {}},
        LogonCase{"\"u@x@y\"", kAll, 16, {}},
        LogonCase{"\"a/b\"", kAll, 16, {}},
        LogonCase{"\"@R\"", kAll, 16, {}},
        LogonCase{"\"u@@a\\0b\"", kAll, 16, {}},  // an escaped zero would cut the password short
        // Without the user and realm flags: split at the last "@@".
        LogonCase{"\"dom\\u@@p\\@w\" user=x", kPw, 0,
                  {{"upn", "dom\\u@@p\\@w"}, {"authcid", "dom\\u"}, {"password", "p@w"}, {"user", "x"}}},
        LogonCase{"\"a@@@b\"", kPw, 0, {{"upn", "a@@@b"}, {"authcid", "a@"}, {"password", "b"}}},
        LogonCase{"\"x@@y@@z\"", kPw, 0, {{"upn", "x@@y@@z"}, {"authcid", "x@@y"}, {"password", "z"}}},
        LogonCase{"\"nopair\"", kPw, 16, {}},
        LogonCase{"\"@@p\"", kPw, 16, {}},
        LogonCase{"\"u@@\"", kPw, 16, {}},
        // Without the password flag the keyless item is only the upn.
        LogonCase{"whatever@@x user=y", QVEL_FLAG_NONE, 0, {{"upn", "whatever@@x"}, {"user", "y"}}}));

// A repeated user gives status 14 when that output is asked for. Here its pointer is null, so both
// items are read over and only the token comes back.
TEST(LogonData, UnwantedItemsAreDropped) {
  Parsed r = parse("\"u@@p\" user=a user=b token=t", kAll, {"token"});
  EXPECT_EQ(r.major, GSS_S_COMPLETE);
  EXPECT_EQ(r.out, (Outputs{{"token", "t"}}));
}

// The item itself is well formed, but splitting it needs somewhere to put both the authcid and the
// password. Here the password output is missing, which gives status 16.
TEST(LogonData, PasswordFlagWithoutBothOutputsFails) {
  Parsed r = parse("\"u@@p\"", kPw, {"upn", "authcid"});
  EXPECT_EQ(r.major, GSS_S_FAILURE);
  EXPECT_EQ(r.minor, 0xe3000100u + 16);
}

// A null input is an error with status 7, unlike the empty text in the table above, which succeeds
// and leaves the outputs null.
TEST(LogonData, NoInput) {
  Parsed r = parse(nullptr);
  EXPECT_EQ(r.major, GSS_S_FAILURE);
  EXPECT_EQ(r.minor, 0xe3000107u);
  EXPECT_TRUE(r.allNull);
}

// A call that succeeds needs no mapper, and the minor status is the same as with one.
TEST(LogonData, WithoutMapperOrMinorPointer) {
  OM_uint32 minor = 0;
  char* user = nullptr;
  EXPECT_EQ(qvel_parse_logon_f(nullptr, &minor, "user=x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &user,
                               nullptr, nullptr, nullptr, nullptr, kAll),
            GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x21000064u);
  EXPECT_STREQ(user, "x");
  qvel_free_secret_text(&user);
  EXPECT_EQ(user, nullptr);
  // The second user makes the call fail after the first was read, with nowhere to store a minor
  // status. The output must be null all the same, so the caller has nothing left to release.
  EXPECT_EQ(qvel_parse_logon_f(testMapper, nullptr, "user=x user=y", nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &user, nullptr, nullptr, nullptr, nullptr, kAll),
            GSS_S_FAILURE);
  EXPECT_EQ(user, nullptr);
}

// Both values are longer than 65535 bytes, so a 16-bit length or a fixed buffer anywhere on the
// way would cut them short.
TEST(LogonData, LongValues) {
  std::string big(200000, 'v');
  std::string in = "\"u@@" + big + "\" token=" + big;
  Parsed r = parse(in.c_str());
  EXPECT_EQ(r.major, GSS_S_COMPLETE);
  EXPECT_EQ(r.out["password"], big);
  EXPECT_EQ(r.out["token"], big);
}

struct KrbCase {
  const char* logdata;
  bool ok;
};

// The check goes by the text and not by parsed items: "password=" is refused inside a quoted
// value, and "authcid=" at the end of the longer key "xauthcid=". No text and empty text both
// pass. A refusal is status 16, mapped to 0xe3000110.
TEST(KerberosLogonData, RefusesIdentityAndPasswordItems) {
  const KrbCase cases[] = {{"user=a profile=b", true},      {"", true},
                           {nullptr, true},                 {"PASSWORD=x", true},
                           {"password=x", false},           {"user=a authcid=b", false},
                           {"user=\"password=\"", false},   {"xauthcid=1", false}};
  for (const KrbCase& c : cases) {
    OM_uint32 minor = 0;
    OM_uint32 major = qvel_validate_kerberos_logdata_f(testMapper, &minor, c.logdata);
    EXPECT_EQ(major, c.ok ? GSS_S_COMPLETE : GSS_S_FAILURE) << (c.logdata ? c.logdata : "(null)");
    EXPECT_EQ(minor, c.ok ? 0x21000064u : 0xe3000110u);
  }
}

}  // namespace
