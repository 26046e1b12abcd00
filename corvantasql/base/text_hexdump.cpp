/*
 * Turns an optional byte slice into trimmed hex dump text with a prefix on each line after the
 * first, or into a substitute text when there is no slice.
 */
#include "corvantasql/base/text_helpers.h"
#include "platform/hexdump.h"
#include "corvantasql/base/text_utf8.h"

namespace corvantasql {

std::string formatByteSliceAsHexDump(std::optional<plat::ByteView> ab, std::string_view sPrefix,
                                     std::string_view sNone) {
  if (!ab) return std::string(sNone);
  // Needs a name: sTrimmed is a view into this string.
  const std::string sDump = plat::hexDump(*ab);
  const std::string_view sTrimmed = trimSpace(sDump);
  std::string out;
  out.reserve(sTrimmed.size() + sPrefix.size() * (sTrimmed.size() / 64 + 1));
  for (char c : sTrimmed) {
    out += c;
    if (c == '\n') out += sPrefix;
  }
  return out;
}

}  // namespace corvantasql
