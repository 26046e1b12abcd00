// The generic SQL layer's rows operations. Reading rows, moving between
// result sets, the column questions and the cancel of an unfinished
// response come with the row-fetch work; until then these answer that it
// is not built. Close already leaves the rows-handle registry, so that no
// closed rows object stays reachable by its handle.
#include "corvantasql/rows.h"

#include "corvantasql/rows_registry.h"
#include "corvantasql/statement.h"

namespace corvantasql {

namespace {

plat::Error notBuilt(const CorvantaRows& rows, std::string_view sWhat) {
  if (rows.m_stmt && rows.m_stmt->m_con) return rows.con().makeDriverError(Error(), "%v is not built yet", sWhat);
  return Error::New(plat::Sprintf("%v is not built yet", sWhat));
}

}  // namespace

std::vector<std::string> CorvantaRows::Columns() { return {}; }

plat::Error CorvantaRows::Next(std::span<plat::SqlValue>) { return notBuilt(*this, "Row fetch"); }

bool CorvantaRows::HasNextResultSet() { return false; }

plat::Error CorvantaRows::NextResultSet() { return notBuilt(*this, "Result-set navigation"); }

std::string CorvantaRows::ColumnTypeDatabaseTypeName(size_t) { return {}; }

plat::SqlLength CorvantaRows::ColumnTypeLength(size_t) { return {}; }

plat::SqlNullable CorvantaRows::ColumnTypeNullable(size_t) { return {}; }

plat::SqlPrecisionScale CorvantaRows::ColumnTypePrecisionScale(size_t) { return {}; }

plat::SqlScanType CorvantaRows::ColumnTypeScanType(size_t) { return {}; }

plat::Error CorvantaRows::Close() {
  const bool bTrace = m_stmt && m_stmt->m_con && con().hasTraceLog();
  if (bTrace) traceLog(plat::Sprintf("> enter Rows.Close %v", *this));
  plat::Error err;
  if (!m_bClosed) {
    m_bClosed = true;
    unregisterCorvantaRows(*this);
    if (!m_bFreedSpool) {
      m_bFreedSpool = true;
      err = notBuilt(*this, "Cancelling a response");
    }
  }
  if (bTrace) traceLog(plat::Sprintf("< leave Rows.Close %v", *this));
  return err;
}

}  // namespace corvantasql
