/*
 * Turns the body of a received message into a list of parcel views that is kept together with the
 * shared message they point into. The cutting itself is done by getParcelHeadersFromCurrent; here
 * its failure becomes a driver error of the session, with the views found so far still returned.
 */
#include "corvantasql/wire/response_parcels.h"

#include "corvantasql/base/driver_context.h"
#include "corvantasql/wire/framing.h"

namespace corvantasql {

uint16_t cookedFlavorAt(plat::ByteView abFromParcel) {
  if (abFromParcel.size() < 2) return 0;
  return uint16_t(plat::getU16(abFromParcel.data()) & ~PARCEL_LONG_FORM_BIT);
}

bool anyParcelOf(std::span<const plat::ByteView> aParcels, uint16_t uCookedFlavor) {
  for (plat::ByteView ab : aParcels) {
    if (cookedFlavorAt(ab) == uCookedFlavor) return true;
  }
  return false;
}

plat::Result<responseParcels> splitResponseParcels(const driverContext& con, sharedMessage pMessage,
                                                   plat::ByteView abFromParcel) {
  plat::Result<responseParcels> result;
  result.value.m_pMessage = std::move(pMessage);
  plat::Result<std::vector<plat::ByteView>> split = getParcelHeadersFromCurrent(abFromParcel);
  result.value.m_aViews = std::move(split.value);
  if (split.err) {
    // The malformed parcel is the last view, so the size of the list is its number counted from 1:
    // two good parcels and a 3-byte remainder read "parcel 3 of 3 bytes".
    result.err = con.makeDriverError(split.err, "Malformed response: parcel %v of %v bytes cannot be split off",
                                     result.value.m_aViews.size(),
                                     result.value.m_aViews.empty() ? 0 : result.value.m_aViews.back().size());
  }
  return result;
}

plat::Result<responseParcels> splitResponseParcels(const driverContext& con, const parcelCursor& cursor) {
  return splitResponseParcels(con, cursor.message(), cursor.bytes());
}

}  // namespace corvantasql
