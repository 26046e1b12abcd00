#include "platform/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool bEqual;
  };
  const Case aCases[] = {
      {"", "", true},
      {"krb5", "KRB5", true},
      {"Upgrade", "uPGRADE", true},
      {"QX2", "QX2 ", false},
      {"LDAP", "LDAQ", false},
      // '@' and '`' sit next to the letters; only A-Z and a-z fold.
      {"@", "`", false},
      {"[", "{", false},
      // UTF-8 bytes compare as they are.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84x", "\xC3\x84X", true},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(plat::equalFoldASCII(c.a, c.b), c.bEqual) << c.a << " / " << c.b;
    EXPECT_EQ(plat::equalFoldASCII(c.b, c.a), c.bEqual) << c.b << " / " << c.a;
  }
  static_assert(plat::asciiLower('Q') == 'q' && plat::asciiLower('q') == 'q' && plat::asciiLower('1') == '1');
}

}  // namespace
