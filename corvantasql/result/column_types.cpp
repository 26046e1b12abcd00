// What the SQL layer asks about a column of the current result set: its
// type name, length, nullability, precision and scale, and the host type
// of its values. While the fake result set is shown its constant tables
// answer.
#include <string>

#include "corvantasql/result/fake_result_set.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/value/sql_values.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The TRACE lines of a column question: "> enter <label> col=<i> <rows>" and
// "< leave <label> col=<i> <rows>".
class columnTraceScope {
 public:
  columnTraceScope(const CorvantaRows& rows, std::string_view sLabel, size_t iColumn,
                   const plat::SourceLocation& loc = plat::SourceLocation::current())
      : m_rows(rows), m_sLabel(sLabel), m_iColumn(iColumn), m_loc(loc), m_bOn(rows.con().hasTraceLog()) {
    if (m_bOn) traceLog(plat::Logf("> enter %v col=%v %v", m_sLabel, m_iColumn, m_rows.String()), m_loc);
  }
  ~columnTraceScope() {
    if (m_bOn) traceLog(plat::Logf("< leave %v col=%v %v", m_sLabel, m_iColumn, m_rows.String()), m_loc);
  }
  columnTraceScope(const columnTraceScope&) = delete;
  columnTraceScope& operator=(const columnTraceScope&) = delete;

 private:
  const CorvantaRows& m_rows;
  std::string_view m_sLabel;
  size_t m_iColumn;
  plat::SourceLocation m_loc;
  bool m_bOn;
};

// The fake result set is shown (its row pending or delivered).
bool showsFake(const CorvantaRows& rows) { return rows.m_nFakeState != 0; }

const columnMetadata* realColumn(const CorvantaRows& rows, size_t iColumn) {
  return iColumn < rows.m_aColumnMetadata.size() ? &rows.m_aColumnMetadata[iColumn] : nullptr;
}

}  // namespace

std::string CorvantaRows::ColumnTypeDatabaseTypeName(size_t iColumn) {
  columnTraceScope trace(*this, "RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName", iColumn);
  if (showsFake(*this)) {
    return iColumn < kFakeColumnCount ? std::string(s_asFakeColumnTypeNames[iColumn]) : std::string();
  }
  const columnMetadata* p = realColumn(*this, iColumn);
  return p ? p->M_sTypeName : std::string();
}

plat::SqlLength CorvantaRows::ColumnTypeLength(size_t iColumn) {
  columnTraceScope trace(*this, "RowsColumnTypeLength.ColumnTypeLength", iColumn);
  if (showsFake(*this)) {
    if (iColumn >= kFakeColumnCount) return {};
    return {s_anFakeColumnLengths[iColumn], s_anFakeColumnHasVarLen[iColumn]};
  }
  const columnMetadata* p = realColumn(*this, iColumn);
  if (p == nullptr) return {};
  return {int64_t(p->M_uByteCount), p->m_bHasVarLength};
}

plat::SqlNullable CorvantaRows::ColumnTypeNullable(size_t iColumn) {
  columnTraceScope trace(*this, "RowsColumnTypeNullable.ColumnTypeNullable", iColumn);
  if (showsFake(*this)) return {false, true};
  const columnMetadata* p = realColumn(*this, iColumn);
  if (p == nullptr) return {};
  return {p->M_bNullable, true};
}

plat::SqlPrecisionScale CorvantaRows::ColumnTypePrecisionScale(size_t iColumn) {
  columnTraceScope trace(*this, "RowsColumnTypePrecisionScale.ColumnTypePrecisionScale", iColumn);
  if (showsFake(*this)) return {0, 0, false};
  const columnMetadata* p = realColumn(*this, iColumn);
  if (p == nullptr) return {};
  return {int64_t(p->M_uPrecision), int64_t(p->M_uScale), p->m_bHasPrecScale};
}

plat::SqlScanType CorvantaRows::ColumnTypeScanType(size_t iColumn) {
  columnTraceScope trace(*this, "RowsColumnTypeScanType.ColumnTypeScanType", iColumn);
  if (showsFake(*this)) {
    return iColumn < kFakeColumnCount ? toSqlScanType(s_atFakeColumnScanTypes[iColumn]) : plat::SqlScanType();
  }
  return iColumn < m_atColumnScanTypes.size() ? toSqlScanType(m_atColumnScanTypes[iColumn]) : plat::SqlScanType();
}

}  // namespace corvantasql
