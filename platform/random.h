// Random bytes from the operating system's cryptographic source, for keys,
// nonces and anything a peer must not be able to guess.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error.h"

namespace plat {

// Fills the buffer completely, or returns the error that kept it from
// doing so (the buffer's contents are then unspecified).
Error cryptoRandomBytes(std::span<uint8_t> ab);

}  // namespace plat
