// The seams between the Start exchange and the work that follows it in
// other parts of the driver: serving the database's requests for client
// files and deferred large values (the elicited uploads), moving to the
// next result set of a response, and writing a result set to a CSV file.
// Each is an interface whose implementation is installed once per process;
// until one is installed, a request that needs it fails with a driver
// error (a request that needs none of them runs without).
#pragma once

#include "corvantasql/response_parcels.h"
#include "platform/context.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;

// The outcome of serving one elicit parcel.
struct elicitOutcome {
  responseParcels parcels;  // the parcels of the next response
  plat::Error fileErr;      // a client file could not be read; the request goes on
  plat::Error err;          // the request ends
};

class elicitedUploads {
 public:
  virtual ~elicitedUploads() = default;
  // `current` begins with a PCLELICITFILE (151) parcel.
  virtual elicitOutcome processElicitFileParcel(CorvantaRows& rows, const plat::Context& ctx,
                                                const responseParcels& current) = 0;
  // `current` begins with a PCLELICITDATA (150) parcel.
  virtual elicitOutcome processElicitDataParcel(CorvantaRows& rows, const plat::Context& ctx,
                                                const responseParcels& current) = 0;
};

class resultSetNavigation {
 public:
  virtual ~resultSetNavigation() = default;
  // Moves the rows to the next statement's result; ErrEndOfData (rows.h)
  // when the response has none.
  virtual plat::Error NextResultSet(CorvantaRows& rows) = 0;
};

class resultSetExport {
 public:
  virtual ~resultSetExport() = default;
  // Writes the current result set to the request's CSV export file;
  // nResultSet counts result sets from 1 (0 on a Bulkdrain export session).
  virtual plat::Error exportResultSet(CorvantaRows& rows, bool bPartitionBulkdrain, int nResultSet) = 0;
};

// The installed implementations (nullptr while none is), and their
// installation, which returns the one replaced. Not owned here: each must
// outlive the requests that use it.
elicitedUploads* getElicitedUploads();
elicitedUploads* setElicitedUploads(elicitedUploads* p);
resultSetNavigation* getResultSetNavigation();
resultSetNavigation* setResultSetNavigation(resultSetNavigation* p);
resultSetExport* getResultSetExport();
resultSetExport* setResultSetExport(resultSetExport* p);

}  // namespace corvantasql
