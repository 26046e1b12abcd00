/*
 * Checks the hex dump of a byte slice: fallback text for an absent value, nothing for an empty
 * one, and 20 bytes laid out as a line of 16 and a line of 4.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvantasql/base/text_helpers.h"

using corvantasql::formatByteSliceAsHexDump;

// Absent and empty must stay distinct: the fallback text is for nullopt alone.
TEST(CertificateTexts, HexDumpMissingAndEmpty) {
  EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "    ", "not present"), "not present");
  EXPECT_EQ(formatByteSliceAsHexDump(plat::ByteView(), "    ", "not present"), "");
}

TEST(CertificateTexts, HexDumpLinesArePrefixed) {
  plat::Bytes ab(20);
  for (size_t i = 0; i < ab.size(); ++i) ab[i] = uint8_t('A' + i);
  const std::string s = formatByteSliceAsHexDump(plat::ByteView(ab), "    ", "not present");
  // Two lines: the first as the dump has it, the second after the prefix;
  // no white space at either end.
  const size_t nNewline = s.find('\n');
  // Stops here on failure, since the offsets below are counted from the newline.
  ASSERT_NE(nNewline, std::string::npos) << s;
  EXPECT_EQ(s.find('\n', nNewline + 1), std::string::npos) << s;
  EXPECT_EQ(s.compare(nNewline + 1, 4, "    "), 0) << s;
  EXPECT_NE(s.compare(nNewline + 5, 1, " "), 0) << s;
  EXPECT_NE(s.front(), ' ');
  EXPECT_NE(s.back(), '\n');
  EXPECT_NE(s.back(), ' ');
  EXPECT_EQ(s.rfind("00000000", 0), 0u) << s;
  EXPECT_NE(s.find("41 42 43"), std::string::npos) << s;
  EXPECT_NE(s.find("ABCDEFGHIJKLMNOP"), std::string::npos) << s;
  EXPECT_NE(s.find("QRST"), std::string::npos) << s;
  // Exactly 16 bytes fill one line and must not open a second.
  EXPECT_EQ(formatByteSliceAsHexDump(plat::ByteView(ab).first(16), "    ", "-").find('\n'), std::string::npos);
  // The short line is padded so that its text column lines up with the first.
  EXPECT_EQ(s,
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "    00000010  51 52 53 54                                       |QRST|");
}
