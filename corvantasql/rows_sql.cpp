// The rows object as the generic SQL layer sees it. Rows are read by Next
// over host values (the row fetch) and handed to the layer in its own value
// form; the move to the next result set is the installed navigation's.
// What the row fetch has yet to bring (the fake and no-execute column sets,
// the Bulkdrain hand-over, the column-type questions and the cancel of an
// unfinished response) answers here as far as the record already knows it,
// or that it is not built. Close already leaves the rows-handle registry,
// so that no closed rows object stays reachable by its handle.
#include "corvantasql/rows.h"

#include "corvantasql/request_seams.h"
#include "corvantasql/response_bundle.h"
#include "corvantasql/rows_registry.h"
#include "corvantasql/rows_trace.h"
#include "corvantasql/sql_values.h"
#include "corvantasql/statement.h"

namespace corvantasql {

namespace {

Error notBuilt(const CorvantaRows& rows, std::string_view sWhat) {
  return rows.con().makeDriverError(Error(), "%v is not built yet", sWhat);
}

}  // namespace

std::vector<std::string> CorvantaRows::Columns() { return m_asColumnNames; }

Error CorvantaRows::Next(std::span<plat::SqlValue> aDest) {
  std::vector<HostValue> aRow(aDest.size());
  Error err = Next(std::span<HostValue>(aRow));
  if (err) return err;
  for (size_t i = 0; i < aDest.size(); ++i) aDest[i] = toSqlValue(std::move(aRow[i]));
  return Error();
}

bool CorvantaRows::HasNextResultSet() {
  rowsTraceScope trace(*this, "RowsNextResultSet.HasNextResultSet");
  if (m_bNoExecute) return false;
  if (m_nFakeState != 0) return true;
  // Warnings 3514 and 3747 mean that no data follows.
  return !m_abyCurrentParcelHeader.empty() && m_uWarningCode != 3514 && m_uWarningCode != 3747 &&
         m_abyCurrentParcelHeader.cookedFlavor() != PCLENDREQUEST;
}

Error CorvantaRows::NextResultSet() {
  resultSetNavigation* p = getResultSetNavigation();
  if (p == nullptr) return notBuilt(*this, "Moving to the next result set");
  return p->NextResultSet(*this);
}

std::string CorvantaRows::ColumnTypeDatabaseTypeName(size_t) { return {}; }

plat::SqlLength CorvantaRows::ColumnTypeLength(size_t) { return {}; }

plat::SqlNullable CorvantaRows::ColumnTypeNullable(size_t) { return {}; }

plat::SqlPrecisionScale CorvantaRows::ColumnTypePrecisionScale(size_t) { return {}; }

plat::SqlScanType CorvantaRows::ColumnTypeScanType(size_t iColumn) {
  if (iColumn >= m_atColumnScanTypes.size()) return {};
  return toSqlScanType(m_atColumnScanTypes[iColumn]);
}

Error CorvantaRows::Close() {
  rowsTraceScope trace(*this, "Rows.Close");
  if (m_bClosed) return Error();
  m_bClosed = true;
  unregisterCorvantaRows(*this);
  if (m_bFreedSpool) return Error();
  m_bFreedSpool = true;
  return notBuilt(*this, "Cancelling a response");
}

}  // namespace corvantasql
