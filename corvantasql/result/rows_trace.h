// The TRACE lines around an operation of a rows object: "> enter <label>
// <rows>" when it starts and "< leave <label> <rows>" on every way out, each
// with the rows object's log text of that moment.
#pragma once

#include <string_view>

#include "corvantasql/result/rows.h"
#include "platform/source_location.h"

namespace corvantasql {

class rowsTraceScope {
 public:
  rowsTraceScope(const CorvantaRows& rows, std::string_view sLabel,
                 const plat::SourceLocation& loc = plat::SourceLocation::current())
      : m_rows(rows), m_sLabel(sLabel), m_loc(loc), m_bOn(rows.con().hasTraceLog()) {
    if (m_bOn) traceLog(plat::Logf("> enter %v %v", m_sLabel, m_rows.String()), m_loc);
  }
  ~rowsTraceScope() {
    if (m_bOn) traceLog(plat::Logf("< leave %v %v", m_sLabel, m_rows.String()), m_loc);
  }
  rowsTraceScope(const rowsTraceScope&) = delete;
  rowsTraceScope& operator=(const rowsTraceScope&) = delete;

 private:
  const CorvantaRows& m_rows;
  std::string_view m_sLabel;
  plat::SourceLocation m_loc;
  bool m_bOn;
};

}  // namespace corvantasql
