// The seam between the response processing and the row fetch. The row fetch
// owns moving the parcel cursor past the end of a message (the Continue
// exchange with the database) and the decoding of record parcels; the
// rows object's fetchNextParcel and Next hand over to the implementation
// installed here. The row fetch installs its implementation once per
// process; until one is installed both operations fail with a driver error.
#pragma once

#include <span>

#include "corvantasql/host_value.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;

class rowFetch {
 public:
  virtual ~rowFetch() = default;
  // Moves the rows' cursor one parcel on; when the cursor stands on the
  // last parcel of its message, asks the database for the rest of the
  // response and sets the cursor on the reply's first parcel.
  virtual plat::Error fetchNextParcel(CorvantaRows& rows) = 0;
  // Reads the next row of the current result set into dest; ErrEndOfData
  // (rows.h) at its end.
  virtual plat::Error Next(CorvantaRows& rows, std::span<HostValue> dest) = 0;
};

// The installed row fetch, or nullptr while none is installed.
rowFetch* getRowFetch();

// Installs a row fetch for the whole process and returns the one it
// replaces. It is not owned here and must outlive every rows object that
// uses it; install it before requests are run.
rowFetch* setRowFetch(rowFetch* pRowFetch);

}  // namespace corvantasql
