// Name resolution through the system resolver, bounded by a context: the
// look-up runs on a thread of its own, and a context that ends first ends
// the wait (the look-up finishes in the background and is dropped).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace plat {

// The addresses of a host name as texts (IPv4 dotted, IPv6 without
// brackets), in the resolver's order, each once. An address text gives
// itself. Errors read "lookup NAME: <resolver's text>" ("lookup NAME: out
// of memory" when the look-up's thread ran out); a context that ends first
// gives an error wrapping ctx.Err().
Result<std::vector<std::string>> lookupHost(const Context& ctx, std::string_view sHost);

// The names of an address (reverse look-up); an error when it has none.
Result<std::vector<std::string>> lookupAddr(const Context& ctx, std::string_view sAddress);

// True for an IPv4 or IPv6 address text (no brackets, no port).
bool isIPAddress(std::string_view s);

}  // namespace plat
