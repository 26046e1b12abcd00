// Escape translation: the request text of a rows object, scanned once from
// left to right, with its brace-delimited escape clauses turned into the
// database's own SQL and its function clauses handed to the scalar and
// driver escape functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvantasql/base/errors.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;

// Translates the request text of the rows object's statement into
// m_sNativeSQL, applies the driver escape functions to the rows object and
// its connection as their clauses close, then runs the cross-checks and
// answers of the driver escape functions. Called once per rows object,
// after its options have their defaults.
Error toNativeSQL(CorvantaRows& rows);

// One function clause being replaced: what a replacement producer reads and
// where it leaves an error.
struct EscapeCall {
  CorvantaRows& rows;
  corvantaConnection& con;
  std::string_view sFuncName;              // as written, trailing blanks kept
  int nArgCount = 0;                       // all arguments, also past the fourth
  std::array<std::string_view, 4> asArgs;  // a1..a4, trimmed; empty when absent
  std::string_view sAllArgs;               // everything between the parentheses, trimmed
  Error err;                               // set by a producer to end the translation

  std::string_view a1() const { return asArgs[0]; }
  std::string_view a2() const { return asArgs[1]; }
  std::string_view a3() const { return asArgs[2]; }
  std::string_view a4() const { return asArgs[3]; }
};

// One candidate of the dispatch.
struct EscFunction {
  std::string_view sName;  // upper case; matched as a prefix of the name written
  int8_t anCounts[2];      // accepted argument counts, -1 for none; the first is named in the count error
  bool bAnyCount;
  std::string (*produce)(EscapeCall& call);
  // Only a candidate below this database version number (0: always).
  uint32_t uBelowDatabaseVersion = 0;
};

}  // namespace corvantasql
