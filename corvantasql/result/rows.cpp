// The rows object's text form and the small accessors the binding layer
// calls on it.
#include "corvantasql/result/rows.h"

namespace corvantasql {

namespace {

bool traceOn(const CorvantaRows& rows) {
  return rows.m_con && rows.m_con->hasTraceLog();
}

}  // namespace

// One value for the driver and the SQL layer, so that the layer recognises
// the end of the driver's rows.
const plat::Error& ErrEndOfData() { return plat::ErrEndOfData(); }

std::string statementText(const corvantaConnection* pCon, const void* pStmt, std::string_view sRequestText) {
  std::string sCon = pCon ? pCon->String() : std::string("<nil>");
  return plat::Sprintf("%v stmt=%p sql=%v", sCon, pStmt, sRequestText);
}

std::string CorvantaRows::String() const {
  // The statement's own text, byte for byte: its address is that of the
  // whole statement object, which a cast to void* finds from any of its
  // bases.
  std::string sStmt = m_stmtKeepAlive
                          ? statementText(m_con.get(), dynamic_cast<const void*>(m_stmtKeepAlive.get()), m_sRequestText)
                          : std::string("<nil>");
  return plat::Sprintf(
      "%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v params=%v cols=%v", sStmt,
      static_cast<const void*>(this), m_bNoExecute, m_nFakeState, m_bFreedSpool, m_bClosed, m_uRequestNumber,
      m_uStatementNumber, m_uActivityType, m_uActivityCount, m_aParamMetadata.size(), m_aColumnMetadata.size());
}

void formatValue(std::string& out, const CorvantaRows& rows, char) { out += rows.String(); }

uint64_t CorvantaRows::ActivityCount() const {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter ActivityCount %v", *this));
  if (bTrace) traceLog(plat::Logf("< leave ActivityCount %v", *this));
  return m_uActivityCount;
}

void CorvantaRows::AvoidFreeingSpool() {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter AvoidFreeingSpool %v", *this));
  m_bFreedSpool = true;
  if (bTrace) traceLog(plat::Logf("< leave AvoidFreeingSpool %v", *this));
}

bool CorvantaRows::ResultPOSIXlt() const {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter ResultPOSIXlt %v", *this));
  if (bTrace) traceLog(plat::Logf("< leave ResultPOSIXlt %v", *this));
  return m_bPOSIXlt;
}

bool CorvantaRows::IsClosed() const {
  const bool bTrace = traceOn(*this);
  if (bTrace) traceLog(plat::Logf("> enter IsClosed %v", *this));
  if (bTrace) traceLog(plat::Logf("< leave IsClosed %v", *this));
  return m_bClosed;
}

}  // namespace corvantasql
