// What the Start exchange hands the database's requests for client files
// and deferred large values (the elicited uploads) to: the driver's own
// uploads (elicit_upload.h), or what a test puts in their place to see
// what the exchange hands over.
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

// The uploads a request uses: the test hook's when one is set, else the
// driver's own.
elicitedUploads& elicitedUploadsInUse();
// Test hook: puts p in place of the driver's own uploads (nullptr gives
// them back); returns the one replaced. Not owned here: it must outlive
// the requests that use it.
elicitedUploads* setElicitedUploadsTestHook(elicitedUploads* p);

}  // namespace corvantasql
