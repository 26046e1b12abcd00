// The seams between the Start exchange and the work that follows it in
// other parts of the driver: serving the database's requests for client
// files and deferred large values (the elicited uploads), moving to the
// next result set of a response, and writing a result set to a CSV file.
// Each is an interface whose implementation is installed once per process;
// until one is installed, a request that needs it fails with a driver
// error (a request that needs none of them runs without).
#pragma once

#include "corvantasql/wire/response_parcels.h"
#include "platform/context.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;

// What serving one elicit parcel leaves for the request: the parcels of the
// last reply (the response goes on with them; they may begin with the next
// elicit parcel), a problem with a client file that becomes the cause of
// the database's error while the request goes on, and an error that ends
// the request.
struct elicitResult {
  responseParcels parcels;
  plat::Error errFile;
  plat::Error errCon;
};

class elicitedUploads {
 public:
  virtual ~elicitedUploads() = default;
  // `current` begins with a PCLELICITFILE (151) parcel.
  virtual elicitResult processElicitFileParcel(CorvantaRows& rows, const plat::Context& ctx,
                                                const responseParcels& current) = 0;
  // `current` begins with a PCLELICITDATA (150) parcel.
  virtual elicitResult processElicitDataParcel(CorvantaRows& rows, const plat::Context& ctx,
                                                const responseParcels& current) = 0;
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
resultSetExport* getResultSetExport();
resultSetExport* setResultSetExport(resultSetExport* p);

}  // namespace corvantasql
