// The usual hex dump: one line per 16 bytes with the offset, the bytes in
// hexadecimal and the printable characters between bars.
#pragma once

#include <string>

#include "platform/bytes.h"

namespace plat {

// No bytes give an empty text; every line ends with a newline.
std::string hexDump(ByteView ab);

}  // namespace plat
