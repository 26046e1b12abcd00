// The process-wide tables of the text helpers, built at load with every
// other table (driver/startup.h) and read-only afterwards.
#pragma once

#include <map>
#include <string>

#include <re2/re2.h>

namespace corvantasql {

// The dotted text of 59 certificate object identifiers -> readable name.
const std::map<std::string, std::string>& g_mapOIDs();

// "\D+": a run of characters other than 0-9 (bytes, so that any input
// splits cleanly).
const RE2& reNonDigits();

}  // namespace corvantasql
