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

#include "platform/bytes.h"

namespace corvantasql {

// Parcel flavors (cooked) that the bundle processing tells apart.
inline constexpr uint16_t PCLSUCCESS = 8;
inline constexpr uint16_t PCLFAILURE = 9;
inline constexpr uint16_t PCLENDSTATEMENT = 11;
inline constexpr uint16_t PCLENDREQUEST = 12;
inline constexpr uint16_t PCLERROR = 49;
inline constexpr uint16_t PCLDATAINFO = 71;
inline constexpr uint16_t PCLPREPINFO = 86;
inline constexpr uint16_t PCLPREPINFOX = 125;
inline constexpr uint16_t PCLDATAINFOX = 146;
inline constexpr uint16_t PCLSTATEMENTINFO = 169;
inline constexpr uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr uint16_t PCLRESULTSET = 172;
inline constexpr uint16_t PCLSTMTERROR = 192;
inline constexpr uint16_t PCLSTMTSTATUS = 205;

// One DEBUG line per parcel: "<title>: Parcel <i> of <n> <name> <flavor>".
// Callers call it only when the DEBUG bit is set.
void debugLogParcelHeaders(std::string_view sTitle, std::span<const plat::ByteView> aParcels);

}  // namespace corvantasql
