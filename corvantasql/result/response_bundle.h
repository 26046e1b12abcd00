// Response bundles: the parcels that begin each statement of a response (a
// status parcel, an optional result-set marker and a metadata parcel). The
// operations that consume them are members of CorvantaRows (rows.h):
// processResponseBundle, processEndRequest, gatherBatchStatementErrors and
// fetchMessagesFromResultSet here, the metadata parsers in
// metadata_parcels.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"

namespace corvantasql {

// One DEBUG line per parcel: "<title>: Parcel <i> of <n> <name> <flavor>".
// Callers call it only when the DEBUG bit is set.
void debugLogParcelHeaders(std::string_view sTitle, std::span<const plat::ByteView> aParcels);

}  // namespace corvantasql
