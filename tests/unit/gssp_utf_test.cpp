// Text conversion among UTF-8, UTF-16 and UTF-32 (machine byte order) in
// strict mode, ISO 8859-1 to UTF-8, and UTF-8 to ISO 8859-1 through iconv.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "gssp_test_util.h"
#include "qxgss/gsspapi.h"

using namespace gssptest;

namespace {

// Checks gssp_convert_utf by feeding it octets and comparing status, minor code and output. The
// tests build their input from hex or with u16 and u32, which lay code units down in the machine's
// own byte order, and pass it to convert. That helper makes one library call and returns a
// Converted holding copies of the results, so no test has to release a buffer. Only the last test
// also calls the library directly, because convert cannot pass null arguments.
Bytes u16(std::initializer_list<std::uint16_t> units) {
  Bytes b(units.size() * 2);
  std::memcpy(b.data(), std::data(units), b.size());
  return b;
}

// Works as u16 does, with four octets per unit. Nothing here checks the values, so the tests can
// build units such as 0xd800 or 0x110000 that are no valid code points.
Bytes u32(std::initializer_list<std::uint32_t> units) {
  Bytes b(units.size() * 4);
  std::memcpy(b.data(), std::data(units), b.size());
  return b;
}

struct Converted {
  OM_uint32 major = 0, minor = 0;
  Bytes out;
};

// The input is only borrowed through view, so it has to outlive the call. The output is copied
// into c.out before OwnedBuffer releases the library's memory on return. A conversion that
// produces no buffer leaves c.out empty.
Converted convert(const Bytes& in, gssp_utf_format_t from, gssp_utf_format_t to) {
  Converted c;
  qxgss_buffer_desc b = view(in);
  OwnedBuffer out;
  gssp_utf_convert_flags_t flags{from, to, GSSP_UTF_LENIENT_CONVERSION};  // strict whatever this says
  c.major = gssp_convert_utf(&c.minor, &b, &out.b, &flags);
  c.out = out.bytes();
  return c;
}

}  // namespace

// The rows sit on the limits of the encoded lengths: U+07FF is the last character of two UTF-8
// octets, U+FFFF the last of three and U+10FFFF the last code point. Above U+FFFF, UTF-16 needs a
// pair: 0x1f600 - 0x10000 = 0xf600, whose upper ten bits 0x3d give 0xd83d and lower ten bits 0x200
// give 0xde00.
TEST(TextConversion, UnicodeFormsConvertBothWays) {
  struct Form {
    Bytes utf8, utf16, utf32;
  } forms[] = {
      {hex("41"), u16({0x41}), u32({0x41})},
      {hex("c3 a9"), u16({0xe9}), u32({0xe9})},
      {hex("df bf"), u16({0x7ff}), u32({0x7ff})},
      {hex("e2 82 ac"), u16({0x20ac}), u32({0x20ac})},
      {hex("ef bf bf"), u16({0xffff}), u32({0xffff})},
      {hex("f0 9f 98 80"), u16({0xd83d, 0xde00}), u32({0x1f600})},
      {hex("f4 8f bf bf"), u16({0xdbff, 0xdfff}), u32({0x10ffff})},
      {hex("61 c3 a9 e2 82 ac f0 9f 98 80 7a"), u16({0x61, 0xe9, 0x20ac, 0xd83d, 0xde00, 0x7a}),
       u32({0x61, 0xe9, 0x20ac, 0x1f600, 0x7a})},
  };
  for (const Form& f : forms) {
    // The references point into the row f, so the six ordered pairs copy no vectors and are valid
    // only within this turn of the loop.
    struct Pair {
      const Bytes& in;
      gssp_utf_format_t from;
      const Bytes& out;
      gssp_utf_format_t to;
    } pairs[] = {{f.utf8, GSSP_UTF8, f.utf16, GSSP_UTF16}, {f.utf8, GSSP_UTF8, f.utf32, GSSP_UTF32},
                 {f.utf16, GSSP_UTF16, f.utf8, GSSP_UTF8}, {f.utf16, GSSP_UTF16, f.utf32, GSSP_UTF32},
                 {f.utf32, GSSP_UTF32, f.utf8, GSSP_UTF8}, {f.utf32, GSSP_UTF32, f.utf16, GSSP_UTF16}};
    for (const Pair& p : pairs) {
      Converted c = convert(p.in, p.from, p.to);
      EXPECT_EQ(c.major, GSS_S_COMPLETE) << p.from << "->" << p.to;
      EXPECT_EQ(c.minor, QXGSS_MINOR_SUCCESS);
      EXPECT_EQ(c.out, p.out) << p.from << "->" << p.to;
    }
  }
}

// ILLEGAL marks text that no further octets could repair, TRUNCATED text that merely stops too
// early. So e2 41 ac is illegal, since 41 cannot follow e2, while e2 82 is truncated.
TEST(TextConversion, StrictModeRefusesIllFormedText) {
  struct Case {
    Bytes in;
    gssp_utf_format_t from;
    // The expected minor code depends on the input alone; the same value is checked for each
    // target format.
    OM_uint32 minor;
    const char* what;
  } cases[] = {
      {hex("c0 80"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "overlong two-octet NUL"},
      {hex("c1 bf"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "overlong two-octet form"},
      {hex("e0 80 80"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "overlong three-octet form"},
      {hex("f0 80 80 80"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "overlong four-octet form"},
      {hex("ed a0 80"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "encoded high surrogate"},
      {hex("ed bf bf"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "encoded low surrogate"},
      {hex("f4 90 80 80"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "above U+10FFFF"},
      {hex("f5 80 80 80"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "lead octet F5"},
      {hex("41 80"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "stray continuation octet"},
      {hex("e2 41 ac"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "continuation octet missing"},
      {hex("ff"), GSSP_UTF8, QXGSS_MINOR_UTF_ILLEGAL, "octet FF"},
      {hex("41 c3"), GSSP_UTF8, QXGSS_MINOR_UTF_TRUNCATED, "two-octet form cut off"},
      {hex("e2 82"), GSSP_UTF8, QXGSS_MINOR_UTF_TRUNCATED, "three-octet form cut off"},
      {hex("f0 9f 98"), GSSP_UTF8, QXGSS_MINOR_UTF_TRUNCATED, "four-octet form cut off"},
      {u16({0xdc00}), GSSP_UTF16, QXGSS_MINOR_UTF_ILLEGAL, "lone low surrogate"},
      {u16({0xd83d, 0x41}), GSSP_UTF16, QXGSS_MINOR_UTF_ILLEGAL, "high surrogate without its pair"},
      {u16({0x41, 0xd83d}), GSSP_UTF16, QXGSS_MINOR_UTF_TRUNCATED, "high surrogate at the end"},
      {hex("41 00 42"), GSSP_UTF16, QXGSS_MINOR_UTF_TRUNCATED, "odd number of octets"},
      {u32({0x110000}), GSSP_UTF32, QXGSS_MINOR_UTF_ILLEGAL, "above U+10FFFF"},
      {u32({0xd800}), GSSP_UTF32, QXGSS_MINOR_UTF_ILLEGAL, "surrogate code point"},
      {hex("41 00 00 00 42 00 00"), GSSP_UTF32, QXGSS_MINOR_UTF_TRUNCATED, "incomplete last unit"},
  };
  for (const Case& c : cases) {
    for (gssp_utf_format_t to : {GSSP_UTF8, GSSP_UTF16, GSSP_UTF32}) {
      // Equal formats are copied without validation, so these inputs would succeed there.
      if (to == c.from) continue;
      Converted r = convert(c.in, c.from, to);
      EXPECT_EQ(r.major, GSS_S_FAILURE) << c.what << " ->" << to;
      EXPECT_EQ(r.minor, c.minor) << c.what << " ->" << to;
      // Nothing of a valid beginning may be handed out: 41 80 starts with a good letter and still
      // has to give no output.
      EXPECT_TRUE(r.out.empty());
    }
  }
}

TEST(TextConversion, OutputRoomGrowsUntilTheTextFits) {
  // 250 four-octet characters: 1000 octets of UTF-16 fit the first attempt.
  Bytes utf8;
  // Each f0 9f 98 80 becomes one surrogate pair of four octets, so 250 characters take 1000 octets
  // in both forms.
  for (int i = 0; i < 250; ++i) utf8.insert(utf8.end(), {0xf0, 0x9f, 0x98, 0x80});
  Converted c = convert(utf8, GSSP_UTF8, GSSP_UTF16);
  ASSERT_EQ(c.major, GSS_S_COMPLETE);
  EXPECT_EQ(c.out.size(), 1000u);
  // 100 characters of three UTF-8 octets from 200 octets of UTF-16: the
  // first attempts are too small.
  Bytes utf16;
  // ac 20 is the unit 0x20ac as a little-endian machine stores it. Its UTF-8 form e2 82 ac is half
  // as long again, so 200 octets grow to 300.
  for (int i = 0; i < 100; ++i) utf16.insert(utf16.end(), {0xac, 0x20});
  c = convert(utf16, GSSP_UTF16, GSSP_UTF8);
  ASSERT_EQ(c.major, GSS_S_COMPLETE);
  Bytes expected;
  for (int i = 0; i < 100; ++i) expected.insert(expected.end(), {0xe2, 0x82, 0xac});
  // Comparing the whole text, not just its size, also shows that a repeated attempt neither loses
  // nor doubles characters.
  EXPECT_EQ(c.out, expected);
  // A single character of UTF-32 whose first attempt has no room at all.
  c = convert(u32({0x10ffff}), GSSP_UTF32, GSSP_UTF8);
  ASSERT_EQ(c.major, GSS_S_COMPLETE);
  EXPECT_EQ(c.out, hex("f4 8f bf bf"));
}

// The octet splits into its top two bits and its low six: e9 gives c0 | 3 = c3 and 80 | 29 = a9.
// The input 80 is the lowest value that needs two octets and ff the highest.
TEST(TextConversion, Latin1ToUtf8WritesTwoOctetsAboveSevenBits) {
  Converted c = convert(hex("63 61 66 e9 80 ff"), GSSP_ISO8859_1, GSSP_UTF8);
  ASSERT_EQ(c.major, GSS_S_COMPLETE);
  EXPECT_EQ(c.out, hex("63 61 66 c3 a9 c2 80 c3 bf"));
}

TEST(TextConversion, Utf8ToLatin1GoesThroughIconv) {
  Converted c = convert(hex("63 61 66 c3 a9 c3 bf"), GSSP_UTF8, GSSP_ISO8859_1);
  ASSERT_EQ(c.major, GSS_S_COMPLETE);
  EXPECT_EQ(c.out, hex("63 61 66 e9 ff"));
  // The status carries a calling error together with the routine error, and the minor codes are
  // iconv ones, not the UTF codes of the strict conversions.
  c = convert(hex("61 e2 82 ac"), GSSP_UTF8, GSSP_ISO8859_1);  // the euro sign has no Latin-1 form
  EXPECT_EQ(c.major, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE);
  EXPECT_EQ(c.minor, QXGSS_MINOR_ICONV_ILLEGAL);
  // c3 alone is a valid lead octet with nothing after it, hence INCOMPLETE rather than ILLEGAL.
  c = convert(hex("61 c3"), GSSP_UTF8, GSSP_ISO8859_1);
  EXPECT_EQ(c.major, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE);
  EXPECT_EQ(c.minor, QXGSS_MINOR_ICONV_INCOMPLETE);
}

// With the same format on both sides the octets pass through unchecked, so success does not prove
// that the text is well formed. Both c0 80 and ff are refused as soon as the target differs.
TEST(TextConversion, EqualFormatsCopyEvenInvalidText) {
  Converted c = convert(hex("c0 80 ff"), GSSP_UTF8, GSSP_UTF8);
  EXPECT_EQ(c.major, GSS_S_COMPLETE);
  EXPECT_EQ(c.out, hex("c0 80 ff"));
}

TEST(TextConversion, RefusedFormatsAndArguments) {
  struct Case {
    gssp_utf_format_t from, to;
  } cases[] = {{GSSP_EBCDIC, GSSP_UTF8},
               {GSSP_UTF8, GSSP_EBCDIC},
               {static_cast<gssp_utf_format_t>(0), GSSP_UTF8},
               {GSSP_UTF8, static_cast<gssp_utf_format_t>(6)},
               {GSSP_ISO8859_1, GSSP_UTF16},
               {GSSP_UTF16, GSSP_ISO8859_1}};
  for (const Case& k : cases) {
    // Four octets make whole units in UTF-16 and in UTF-32, so a refusal cannot come from a
    // truncated input.
    Converted c = convert(hex("41 00 00 00"), k.from, k.to);
    EXPECT_EQ(c.major, GSS_S_FAILURE) << k.from << "->" << k.to;
    EXPECT_EQ(c.minor, QXGSS_MINOR_UTF_ARGUMENT);
  }
  OM_uint32 minor = 0;
  gssp_utf_convert_flags_t flags{GSSP_UTF8, GSSP_UTF16, GSSP_UTF_STRICT_CONVERSION};
  // An empty input is an error here, not an empty result.
  qxgss_buffer_desc empty{0, nullptr}, out{0, nullptr};
  EXPECT_EQ(gssp_convert_utf(&minor, &empty, &out, &flags), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, QXGSS_MINOR_UTF_ARGUMENT);
  Bytes text = hex("41");
  qxgss_buffer_desc in = view(text);
  // The calling error tells which side was wrong: a missing output is reported as an inaccessible
  // write, missing flags as an inaccessible read.
  EXPECT_EQ(gssp_convert_utf(&minor, &in, nullptr, &flags), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(gssp_convert_utf(&minor, &in, &out, nullptr), GSS_S_CALL_INACCESSIBLE_READ);
}
