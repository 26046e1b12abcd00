#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

using plat::Sprintf;

TEST(Format, NaturalForms) {
  EXPECT_EQ(Sprintf("%v %v %v", 1, -2, true), "1 -2 true");
  EXPECT_EQ(Sprintf("%v", uint8_t(200)), "200");
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Sprintf("[%v]", std::string("ab")), "[ab]");
  EXPECT_EQ(Sprintf("%v", std::vector<uint8_t>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", plat::Error()), "<nil>");
  EXPECT_EQ(Sprintf("%v", plat::Error::New("boom")), "boom");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%p", reinterpret_cast<const void*>(0xc0ffee)), "0xc0ffee");
}

TEST(Format, FloatsShortest) {
  struct { double f; const char* s; } aCases[] = {
      {0.0, "0"}, {-0.0, "-0"}, {1.5, "1.5"}, {123456.0, "123456"}, {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1, "0.1"},
      {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"}, {1e100, "1e+100"}, {100.0, "100"},
  };
  for (auto& c : aCases) EXPECT_EQ(Sprintf("%v", c.f), c.s) << c.s;
}

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("%d (0x%X)", 3735928559u, 3735928559u), "3735928559 (0xDEADBEEF)");
  EXPECT_EQ(Sprintf("%x", -255), "-ff");
  EXPECT_EQ(Sprintf("%08x|%-4d|%4d|%03d", 0xabcu, 7, 7, -7), "00000abc|7   |   7|-07");
  EXPECT_EQ(Sprintf("%.f ms", 1.5), "2 ms");
  EXPECT_EQ(Sprintf("%.f ms", 2.5), "2 ms");
  EXPECT_EQ(Sprintf("%.3f", 1.0), "1.000");
  EXPECT_EQ(Sprintf("%s|%x|%X", std::string("hi"), std::string("\x01\xff"), std::vector<uint8_t>{0xab}),
            "hi|01ff|AB");
  EXPECT_EQ(Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\"");
  EXPECT_EQ(Sprintf("%c%c", 65, 0x20AC), "A\xE2\x82\xAC");
  EXPECT_EQ(Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |");
}

TEST(Format, WrongFormatsNeverCrash) {
  EXPECT_EQ(Sprintf("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%d", "s"), "%!d(string=s)");
  EXPECT_EQ(Sprintf("%"), "%!(NOVERB)");
}
