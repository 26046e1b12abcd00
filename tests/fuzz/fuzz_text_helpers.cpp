// The text helpers that see outside input: version texts from the gateway's
// configuration reply, numbers and command lines from connection
// parameters. Each must take any bytes without a fault and keep its
// promises about widths and token counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvantasql/base/os_helpers.h"
#include "corvantasql/base/text_helpers.h"

using namespace corvantasql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const size_t n = size ? data[0] % 40 : 0;

  const std::string_view sCut = limitWidthUTF8(s, n);
  if (sCut.size() > n || sCut.data() != s.data()) std::abort();
  if (fixedWidthBytes(s, n, 0x20).size() != n) std::abort();

  (void)parse10Uint8(s);
  (void)parse10Uint16(s);
  auto r = parse10Uint32(s);
  if (!r.err) {
    for (char c : s) {
      if (c < '0' || c > '9') std::abort();
    }
  }
  const auto au = parseAllUint32(s);
  if (au.size() > size) std::abort();
  (void)composeParseAllUint32(s, size ? data[size - 1] % 12 : 2, 3);

  const auto asTokens = splitCommandLine(s);
  for (const auto& sTok : asTokens) {
    if (sTok.empty()) std::abort();
  }
  (void)parseCommandLine(s);
  return 0;
}
