// The seam between a response's result sets and the file they are written
// to: the driver escape that asks for a CSV export checks it is there, and
// the request path hands each result set to it. The implementation lives
// with the bulk jobs' CSV files and is installed once per process; until
// one is installed, a request that asks for an export fails with a driver
// error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;

class resultSetExport {
 public:
  virtual ~resultSetExport() = default;
  // Writes the current result set to the request's CSV export file;
  // nResultSet counts result sets from 1 (0 on a Bulkdrain export session).
  virtual plat::Error exportResultSet(CorvantaRows& rows, bool bPartitionBulkdrain, int nResultSet) = 0;
  // The text behind a CLOB, XML or JSON locator of the rows' result set,
  // which the export file gets in its place: a request on the rows'
  // session.
  virtual plat::Result<std::string> fetchLocatorText(CorvantaRows& rows, plat::ByteView abyLocator,
                                                     uint16_t uCookedDataType) = 0;
};

// The installed implementation (nullptr while none is), and its
// installation, which returns the one replaced. Not owned here: it must
// outlive the requests that use it.
resultSetExport* getResultSetExport();
resultSetExport* setResultSetExport(resultSetExport* p);

}  // namespace corvantasql
