#include "platform/hexdump.h"

#include <algorithm>

namespace plat {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kPerLine = 16;
}  // namespace

// "00000010  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|"
// A short last line keeps the bytes' columns, padded with blanks, so that
// its first bar stands where it stands on a full line.
std::string hexDump(ByteView ab) {
  std::string s;
  if (ab.empty()) return s;
  s.reserve((ab.size() + kPerLine - 1) / kPerLine * 79);
  for (size_t nOffset = 0; nOffset < ab.size(); nOffset += kPerLine) {
    const size_t nCount = std::min(kPerLine, ab.size() - nOffset);
    // The offset: at least eight digits (more only past 4 GiB).
    int nShift = 28;
    while (nShift < 60 && (uint64_t(nOffset) >> (nShift + 4)) != 0) nShift += 4;
    for (; nShift >= 0; nShift -= 4) s += kHex[(uint64_t(nOffset) >> nShift) & 0xf];
    s += "  ";
    for (size_t i = 0; i < kPerLine; ++i) {
      if (i < nCount) {
        uint8_t by = ab[nOffset + i];
        s += kHex[by >> 4];
        s += kHex[by & 0xf];
        s += ' ';
      } else {
        s += "   ";
      }
      if (i == 7) s += ' ';
    }
    s += " |";
    for (size_t i = 0; i < nCount; ++i) {
      uint8_t by = ab[nOffset + i];
      s += (by >= 0x20 && by <= 0x7e) ? char(by) : '.';
    }
    s += "|\n";
  }
  return s;
}

}  // namespace plat
