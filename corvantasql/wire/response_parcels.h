// A received response message and views into its parcels. Parcels are read
// in place; every view here shares ownership of the message, so the rows
// object's parcel cursor (and whatever is read through it) stays valid after
// the receiver has let the message go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class driverContext;

using sharedMessage = std::shared_ptr<const plat::Bytes>;

// The cooked flavor (bit 0x8000 cleared) of the parcel at the first byte
// given; 0 when fewer than two bytes are given.
uint16_t cookedFlavorAt(plat::ByteView abFromParcel);

// Whether any of the parcels has the cooked flavor.
bool anyParcelOf(std::span<const plat::ByteView> aParcels, uint16_t uCookedFlavor);

// The parcel cursor: the bytes from the start of the current parcel to the
// end of the body of the message that holds it; empty when no response is
// held.
class parcelCursor {
 public:
  parcelCursor() = default;
  parcelCursor(sharedMessage pMessage, plat::ByteView abFromParcel)
      : m_pMessage(std::move(pMessage)), m_ab(abFromParcel) {}

  bool empty() const { return m_ab.empty(); }
  plat::ByteView bytes() const { return m_ab; }
  const sharedMessage& message() const { return m_pMessage; }
  uint16_t cookedFlavor() const { return cookedFlavorAt(m_ab); }
  void clear() { *this = parcelCursor(); }
  // Moves on n bytes within the same message (n below the bytes held).
  void skip(size_t n) { m_ab = m_ab.subspan(n); }

 private:
  sharedMessage m_pMessage;
  plat::ByteView m_ab;
};

// The parcels of a response from some parcel on: one view per parcel, each
// running to the end of the message body.
struct responseParcels {
  sharedMessage m_pMessage;
  std::vector<plat::ByteView> m_aViews;

  size_t size() const { return m_aViews.size(); }
  bool empty() const { return m_aViews.empty(); }
  // 0 for a position beyond the list.
  uint16_t cookedFlavor(size_t i) const { return i < m_aViews.size() ? cookedFlavorAt(m_aViews[i]) : 0; }
  parcelCursor cursorAt(size_t i) const { return parcelCursor(m_pMessage, m_aViews.at(i)); }
};

// Cuts the bytes from a parcel of the message on into its parcels. A parcel
// that cannot be split off (a remainder too short for its header, or a
// declared length shorter than the header) is a malformed response: the
// error is a driver error of the session, and the views found before it are
// kept. abFromParcel lies within *pMessage.
plat::Result<responseParcels> splitResponseParcels(const driverContext& con, sharedMessage pMessage,
                                                   plat::ByteView abFromParcel);

// The parcels from the cursor on.
plat::Result<responseParcels> splitResponseParcels(const driverContext& con, const parcelCursor& cursor);

}  // namespace corvantasql
