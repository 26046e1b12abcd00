// Base64 in its standard alphabet with '=' padding (RFC 4648, section 4).
#pragma once

#include <string>

#include "platform/bytes.h"

namespace plat {

std::string base64Encode(ByteView ab);

}  // namespace plat
