// The seam between the Start exchange and the work that follows it in
// another part of the driver: serving the database's requests for client
// files and deferred large values (the elicited uploads). Its
// implementation is installed once per process; until one is installed, a
// request that needs it fails with a driver error (a request that needs
// none runs without). Writing a result set to a CSV file has its seam
// with the rows (corvantasql/result/result_set_export.h).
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

// The installed implementation (nullptr while none is), and its
// installation, which returns the one replaced. Not owned here: it must
// outlive the requests that use it.
elicitedUploads* getElicitedUploads();
elicitedUploads* setElicitedUploads(elicitedUploads* p);

}  // namespace corvantasql
