// Logon strings: components user[@realm][@@password] separated by slashes,
// with backslash escapes, in 8-bit and UTF-16 form.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qxgss/qvellogon.h"

namespace {

// Lets a unique_ptr release the record through qvel_free, also when an ASSERT leaves the test
// early. The unique_ptr does not call it for null, which is what a refused string returns.
struct Free {
  void operator()(qvel_logon_s* l) const { qvel_free(l); }
};
using Logon = std::unique_ptr<qvel_logon_s, Free>;

using Field = std::optional<std::string>;

// A null buffer means that the component has no such field, and it stays distinct from an empty
// text. The copy goes by the length and not by a terminator, so the password "a\0b" keeps its
// three bytes.
Field text(const qvel_buffer_t* b) {
  if (b == nullptr) return std::nullopt;
  return std::string(b->kb_value, b->kb_length);
}

struct Component {
  Field user, realm, password;
};

// One string with its flags. When ok is false no record is expected and the component list is not
// looked at.
struct Case {
  const char* input;
  std::uint32_t flags;
  bool ok;
  std::vector<Component> components;
};

const std::nullopt_t none = std::nullopt;

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.input << '"'; }

class LogonString : public testing::TestWithParam<Case> {};

TEST_P(LogonString, SplitsIntoItsFields) {
  const Case& c = GetParam();
  Logon l(qvel_parse(c.input, c.flags));
  // One bad component refuses the whole string: "ok/bad@" gives no record, not a record with the
  // first component only.
  if (!c.ok) {
    EXPECT_EQ(l, nullptr);
    return;
  }
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(qvel_in_utf16(l.get()), 0);
  // The loop below runs over the expected components, so without this check a surplus component in
  // the record would go unnoticed.
  ASSERT_EQ(qvel_get_count(l.get()), c.components.size());
  for (std::uint32_t i = 0; i < c.components.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(qvel_get_user(l.get(), i)), c.components[i].user);
    EXPECT_EQ(text(qvel_get_realm(l.get(), i)), c.components[i].realm);
    EXPECT_EQ(text(qvel_get_password(l.get(), i)), c.components[i].password);
  }
  // The index just past the last component must give null and not read beyond the entries.
  std::uint32_t n = static_cast<std::uint32_t>(c.components.size());
  EXPECT_EQ(qvel_get_user(l.get(), n), nullptr);
  EXPECT_EQ(qvel_get_password(l.get(), n), nullptr);
}

constexpr std::uint32_t kAll = QVEL_FLAG_UNESCAPE_ALL;
constexpr std::uint32_t kNone = QVEL_FLAG_NONE;

// A slash closes the component before it, and text after the last slash makes one more only if
// there is some: "a/" has one component, "/a" has two and "/" has one empty one. A separator with
// nothing after it is refused, as is a third "@" in a row. In the realm an escaped colon, slash or
// zero is refused whatever follows, while an escaped dot passes. The flags decide only which
// fields are unescaped; the grammar reads escapes the same way in each case.
INSTANTIATE_TEST_SUITE_P(
    Forms, LogonString,
    testing::Values(
        Case{"", kAll, true, {}},
        Case{"bob", kAll, true, {{"bob", none, none}}},
        Case{"bob@CORP", kAll, true, {{"bob", "CORP", none}}},
        Case{"bob@@secret", kAll, true, {{"bob", none, "secret"}}},
        Case{"bob@CORP@@secret", kAll, true, {{"bob", "CORP", "secret"}}},
        Case{"@CORP", kAll, true, {{none, "CORP", none}}},
        Case{"@@pw", kAll, true, {{none, none, "pw"}}},
        // Components and empty parts.
        Case{"a/b@R/c@@p", kAll, true, {{"a", none, none}, {"b", "R", none}, {"c", none, "p"}}},
        Case{"a/", kAll, true, {{"a", none, none}}},
        Case{"/a", kAll, true, {{none, none, none}, {"a", none, none}}},
        Case{"a//b", kAll, true, {{"a", none, none}, {none, none, none}, {"b", none, none}}},
        Case{"/", kAll, true, {{none, none, none}}},
        // Grammar violations.
        Case{"bob@", kAll, false, {}},
        Case{"bob@@", kAll, false, {}},
        Case{"bob@CORP@", kAll, false, {}},
        Case{"bob@CORP@x", kAll, false, {}},
        Case{"bob@CORP@@pw@x", kAll, false, {}},
        Case{"bob@@pw@x", kAll, false, {}},
        Case{"bob@@@pw", kAll, false, {}},
        Case{"bob\\", kAll, false, {}},
        Case{"a/bob\\", kAll, false, {}},
        Case{"ok/bad@", kAll, false, {}},
        // Escapes: taken literally by the grammar, resolved by the flags.
        Case{"bob@@p\\@w", kAll, true, {{"bob", none, "p@w"}}},
        Case{"bob@@p\\@w", kNone, true, {{"bob", none, "p\\@w"}}},
        Case{"a\\/b", kAll, true, {{"a/b", none, none}}},
        Case{"a\\:b", kAll, true, {{"a:b", none, none}}},
        Case{"u@R\\:x", kAll, false, {}},
        Case{"u@R\\/x", kAll, false, {}},
        Case{"u@R\\0x", kAll, false, {}},
        Case{"u@R\\.x", kAll, true, {{"u", "R.x", none}}},
        Case{"u\\@x@R", kAll, true, {{"u@x", "R", none}}},
        Case{"u@@\\b\\t\\n\\\\\\/\\@", kAll, true, {{"u", none, std::string("\b\t\n\\/@")}}},
        Case{"u@@a\\0b", kAll, true, {{"u", none, std::string("a\0b", 3)}}},
        // Only the fields the flags name are unescaped.
        Case{"u\\:1@R\\.2@@p\\@3", QVEL_FLAG_UNESCAPE_USER, true, {{"u:1", "R\\.2", "p\\@3"}}},
        Case{"u\\:1@R\\.2@@p\\@3", QVEL_FLAG_UNESCAPE_PASSWORD, true, {{"u\\:1", "R\\.2", "p@3"}}},
        Case{"u\\:1@R\\.2@@p\\@3", QVEL_FLAG_UNESCAPE_REALM, true, {{"u\\:1", "R.2", "p\\@3"}}}));

// The capacity kl_max comes out as the count rounded up to a multiple of ten, so the eleventh
// component takes it to 20. Components stored before the growth must still be readable after it.
TEST(LogonString, ElevenComponentsGrowTheRecord) {
  std::string s;
  // The first part has no slash in front, as that would add an empty component: the text starts
  // "u0@@p0/u1@@p1".
  for (int i = 0; i < 11; ++i) s += (i ? "/u" : "u") + std::to_string(i) + "@@p" + std::to_string(i);
  Logon l(qvel_parse(s.c_str(), kAll));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->kl_max, 20u);
  ASSERT_EQ(qvel_get_count(l.get()), 11u);
  for (std::uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(text(qvel_get_user(l.get(), i)), "u" + std::to_string(i));
    EXPECT_EQ(text(qvel_get_password(l.get(), i)), "p" + std::to_string(i));
  }
}

// Each part here starts with a slash, so component 0 is empty and 205 parts give 206 components,
// the last at index 205. The capacity is then 210.
TEST(LogonString, ManyComponentsAndLongParts) {
  std::string longPart(100000, 'x');
  std::string s;
  for (int i = 0; i < 205; ++i) s += "/" + longPart;
  Logon l(qvel_parse(s.c_str(), kAll));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(qvel_get_count(l.get()), 206u);
  EXPECT_EQ(l->kl_max, 210u);
  EXPECT_EQ(text(qvel_get_user(l.get(), 205)), longPart);
}

// What the bridge writes for a password: "/", "@" and backslash preceded
// by a backslash; backspace, tab and line feed as \b, \t and \n.
std::string bridgeEscape(const std::string& pw) {
  // Each byte of the password is looked at once, and the backslashes added to the output are not
  // escaped again: "x@" becomes x, backslash, "@".
  std::string out;
  for (char c : pw) {
    switch (c) {
      case '/': case '@': case '\\': out += '\\'; out += c; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// The passwords are chosen to look like grammar. "@@" is written with a backslash before each
// sign, so it is not taken for a separator, and the backslash ending "end\" is doubled, so the
// string does not end in an open escape.
TEST(LogonString, BridgeEscapedPasswordComesBackUnchanged) {
  for (std::string pw : {"a/b@c\\d\be\tf\ng", "\\", "@@", "//", "end\\", "x@"}) {
    std::string s = "user@@" + bridgeEscape(pw);
    Logon l(qvel_parse(s.c_str(), kAll));
    ASSERT_NE(l, nullptr) << s;
    EXPECT_EQ(text(qvel_get_password(l.get(), 0)), pw);
  }
}

// Without a record the count is 0 and a field is null, but the UTF-16 question has a third answer,
// -1, next to 0 for 8-bit and 1 for UTF-16. Releasing null is allowed.
TEST(LogonString, NoInputAndNoRecord) {
  EXPECT_EQ(qvel_parse(nullptr, kAll), nullptr);
  EXPECT_EQ(qvel_get_count(nullptr), 0u);
  EXPECT_EQ(qvel_get_user(nullptr, 0), nullptr);
  EXPECT_EQ(qvel_in_utf16(nullptr), -1);
  qvel_free(nullptr);
}

TEST(LogonString, UnescapeAloneShrinksAndClearsTheTail) {
  char buf[] = "a\\tb\\\\";
  qvel_buffer_t b{buf, 6, 0};
  qvel_unescape(&b);
  ASSERT_EQ(b.kb_length, 4u);
  EXPECT_EQ(std::string(buf, 4), "a\tb\\");
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(buf[5], 0);
  // A lone backslash at the end has nothing to escape and stays.
  char tail[] = "x\\";
  qvel_buffer_t t{tail, 2, 0};
  qvel_unescape(&t);
  EXPECT_EQ(std::string(tail, t.kb_length), "x\\");
  qvel_unescape(nullptr);
}

// UTF-16 in the machine's byte order.
std::u16string u(const char16_t* s) { return s; }

// The parser takes its length in bytes, hence the doubling. Taking the size from the string object
// also carries zero units inside the text along, which the refusal cases need.
Logon parse16(const std::u16string& s, std::uint32_t f = kAll) {
  return Logon(qvel_parse_utf16(s.data(), s.size() * 2, f));
}

// The length of a UTF-16 buffer is in bytes too, so it is halved to get units.
std::optional<std::u16string> text16(const qvel_buffer_t* b) {
  if (b == nullptr) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(b->kb_value), b->kb_length / 2);
}

TEST(LogonStringUtf16, SameGrammarWithCharacterCounts) {
  // U+1F600 as a surrogate pair counts as one character.
  Logon l = parse16(u(u"b\xD83D\xDE00" u"b@CORP@@pw/x"));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(qvel_in_utf16(l.get()), 1);
  // The input has 15 units: 4 for the user with its surrogate pair, 1 for "@", 4 for the realm, 2
  // for "@@", 2 for the password, 1 for the slash and 1 for the last user. The extra 2 bytes hold
  // a closing zero unit.
  EXPECT_EQ(l->kl_buflen, 2u * 15 + 2);
  ASSERT_EQ(qvel_get_count(l.get()), 2u);
  const qvel_buffer_t* user = qvel_get_user(l.get(), 0);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(text16(user), u(u"b\xD83D\xDE00" u"b"));
  // Four units make 8 bytes, but the pair counts once, so there are only 3 characters.
  EXPECT_EQ(user->kb_length, 8u);
  EXPECT_EQ(user->kb_characters, 3u);
  EXPECT_EQ(text16(qvel_get_realm(l.get(), 0)), u(u"CORP"));
  EXPECT_EQ(qvel_get_realm(l.get(), 0)->kb_characters, 4u);
  EXPECT_EQ(text16(qvel_get_password(l.get(), 0)), u(u"pw"));
  EXPECT_EQ(text16(qvel_get_user(l.get(), 1)), u(u"x"));
}

// Refused here are units that are not valid UTF-16, escapes with nothing usable after them, and
// the same grammar violations as in the 8-bit form. The strings with a zero unit are built with an
// explicit length, as they would otherwise end at the zero.
TEST(LogonStringUtf16, Refusals) {
  const std::u16string bad[] = {
      u(u"a\xD83D"),               // high surrogate at the end
      std::u16string(u"a\xDE00" u"b", 3),  // lone low surrogate
      u(u"a\xD83Dx"),              // high surrogate without its low half
      u(u"a\\"),                   // backslash at the end
      u(u"a\\\xD83D\xDE00"),       // escaped surrogate
      u(u"u@R\\:x"),               // escaped colon in the realm
      u(u"u@R\\/x"),               // escaped slash in the realm
      u(u"u@"), u(u"u@@"), u(u"u@R@x"), u(u"u@@p@x"),
      std::u16string(u"a\0b", 3),  // a zero unit inside a component
      std::u16string(u"a\\\0b", 4),  // an escaped zero unit
  };
  for (const auto& s : bad) EXPECT_EQ(parse16(s), nullptr) << s.size();
  // An odd byte count is not UTF-16.
  std::u16string ok = u(u"ab");
  // Three bytes are one unit and a half. A null pointer is refused below because its length is not
  // zero; with length 0 it is accepted, as the next test shows.
  EXPECT_EQ(qvel_parse_utf16(ok.data(), 3, kAll), nullptr);
  EXPECT_EQ(qvel_parse_utf16(nullptr, 2, kAll), nullptr);
}

// The buffer length is 0 bytes of text and 2 for the closing zero unit.
TEST(LogonStringUtf16, EmptyInputGivesNoComponents) {
  Logon l(qvel_parse_utf16(nullptr, 0, kAll));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(qvel_get_count(l.get()), 0u);
  EXPECT_EQ(l->kl_buflen, 2u);
}

// This differs from the 8-bit form, which refuses the same text in a realm. What is meant is a
// backslash and the digit 0, not the zero unit refused above; with no flags set, both characters
// stay in the field.
TEST(LogonStringUtf16, EscapedZeroAcceptedInRealm) {
  Logon l = parse16(u(u"u@R\\0x"), QVEL_FLAG_NONE);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(text16(qvel_get_realm(l.get(), 0)), u(u"R\\0x"));
}

// An escape counts as one character even when it is left as it stands: the user keeps 4 units but
// has 3 characters. In the password five escapes become one unit each and the last stays as two,
// which makes 7 units and 6 characters.
TEST(LogonStringUtf16, UnescapeRules) {
  Logon l = parse16(u(u"u\\/v@@\\@\\b\\n\\t\\0\\x"));
  ASSERT_NE(l, nullptr);
  // The UTF-16 rules translate only \0 \@ \b \n \t; other escapes stay.
  const qvel_buffer_t* user = qvel_get_user(l.get(), 0);
  EXPECT_EQ(text16(user), u(u"u\\/v"));
  EXPECT_EQ(user->kb_characters, 3u);
  const qvel_buffer_t* pw = qvel_get_password(l.get(), 0);
  EXPECT_EQ(text16(pw), std::u16string(u"@\b\n\t\0\\x", 7));
  EXPECT_EQ(pw->kb_characters, 6u);
}

// A text that cannot be unescaped is emptied, whereas the 8-bit function keeps a lone backslash.
// The parser refuses both texts before this point, so the function is called directly here. The
// second buffer has an escaped surrogate pair.
TEST(LogonStringUtf16, UnescapeEmptiesOnTrailingBackslash) {
  char16_t units[] = {u'a', u'\\'};
  qvel_buffer_t b{reinterpret_cast<char*>(units), 4, 2};
  qvel_utf16_unescape(&b);
  EXPECT_EQ(b.kb_length, 0u);
  char16_t sur[] = {u'\\', 0xD83D, 0xDE00};
  qvel_buffer_t s{reinterpret_cast<char*>(sur), 6, 2};
  qvel_utf16_unescape(&s);
  EXPECT_EQ(s.kb_length, 0u);
}

}  // namespace
