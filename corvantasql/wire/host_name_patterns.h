// The patterns with which the certificate check turns a certificate's
// names ("*.b.c") into patterns of host names; process-wide, built at load
// with the other tables.
#pragma once

#include <re2/re2.h>

namespace corvantasql {

// "[\W]", one character that is not a letter, digit or underscore; and a
// backslash followed by an asterisk.
const RE2& regexNonAlphaNumeric();
const RE2& regexBackslashAsterisk();

}  // namespace corvantasql
