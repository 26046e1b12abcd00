// Every room's process-wide tables, built at load in one place (startup.h).
#include "corvantasql/driver/startup.h"

#include <mutex>

namespace corvantasql {

void buildStartupTables() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    (void)g_crlCache();                          // 1
    (void)regexNonAlphaNumeric();                // 2
    (void)regexBackslashAsterisk();              // 3
    // 4: G_sRuntime is constant data, ready before any code runs.
    (void)g_mapHostNameRotations();              // 5
    (void)g_mutexHostNameRotations();
    (void)regexBulkfillInsertValuesStatement();  // 6
    // 7: an error's code is a field of the error, read by no pattern.
    (void)escapeRecognisers();                   // 8
    (void)tlsTables();                           // 9
    (void)g_mapOIDs();                           // 10
    (void)reNonDigits();                         // 11
    (void)g_mapRowsHandles();                    // 12
    (void)g_mutexRowsHandles();
    (void)reWhiteSpace();                        // 13
    (void)BIG_ONE();                             // 14
    (void)BIG_TEN();
    // 15-17: the host value types and the fake result set's scan types are
    // compile-time constants (host_types.h).
  });
}

}  // namespace corvantasql
