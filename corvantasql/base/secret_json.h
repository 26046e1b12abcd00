// JSON documents whose strings may hold a secret (a password, logon
// data): the document keeps its strings, maps and arrays in memory that is
// zeroed before it is freed, and its text is written into such memory too,
// with no buffer of the writer's own between.
//
// The text is compact, with the keys of an object in ascending byte order,
// numbers through a 64-bit float in their shortest form, and "<", ">" and
// "&" inside strings as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/zeroing_allocator.h"

namespace corvantasql {

using secretString = std::basic_string<char, std::char_traits<char>, plat::ZeroingAllocator<char>>;
using secretJSON = nlohmann::basic_json<std::map, std::vector, secretString, bool, std::int64_t, std::uint64_t,
                                        double, plat::ZeroingAllocator>;

// Appends the text of j to out; fails on a number that is not finite.
plat::Error writeSecretJSON(secretString& out, const secretJSON& j);

}  // namespace corvantasql
