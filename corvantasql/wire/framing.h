// Messages and parcels: the 52-byte message header, the short and long
// parcel headers, and the cutting of a received body into its parcels.
//
// Every reader here works on borrowed bytes and never reads past them. A
// parcel that cannot be split off (a remainder too short for its header, or
// a declared length smaller than the header itself) is reported as a
// malformed message: the error wraps ErrMalformedMessage() so that callers
// can recognise it with Error::is and turn it into their own error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

inline constexpr size_t MESSAGE_HEADER_LENGTH = 52;
inline constexpr uint8_t MESSAGE_HEADER_VERSION = 3;
inline constexpr uint8_t MESSAGE_SENT_FLAGS = 7;
// Set in byte 1 of a header when the message is protected by the security
// layer; the class is in the low 7 bits.
inline constexpr uint8_t MESSAGE_PROTECTED_BIT = 0x80;

inline constexpr uint16_t PARCEL_LONG_FORM_BIT = 0x8000;
inline constexpr size_t PARCEL_SHORT_HEADER_LENGTH = 4;
inline constexpr size_t PARCEL_LONG_HEADER_LENGTH = 8;
// The largest parcel (header and body) the short form can describe.
inline constexpr size_t PARCEL_SHORT_FORM_MAX = 0xFFFF;

// The identity of every malformed-message error of this file.
const plat::Error& ErrMalformedMessage();

// One parcel: its header, then the pieces in order as its body. The long
// form is used when bForceLong is set or when the parcel would exceed 65535
// bytes. The caller keeps a parcel below 4 GiB (message bodies are bounded
// far below that).
plat::Bytes makeParcelEx(bool bForceLong, uint16_t uFlavor, std::span<const plat::ByteView> aPieces);
plat::Bytes makeParcelEx(bool bForceLong, uint16_t uFlavor, std::initializer_list<plat::ByteView> aPieces);

// Writing a parcel or a message straight into a buffer that the caller sized
// beforehand, so that a large message is laid out once: the header length a
// parcel of nBody bytes takes (4, or 8 for the long form), and the header
// itself at p, whose return value is that length.
// Both are inline: a load lays out a parcel for every row.
inline size_t parcelHeaderLength(size_t nBody, bool bForceLong) {
  const bool bLong = bForceLong || nBody + PARCEL_SHORT_HEADER_LENGTH > PARCEL_SHORT_FORM_MAX;
  return bLong ? PARCEL_LONG_HEADER_LENGTH : PARCEL_SHORT_HEADER_LENGTH;
}
inline size_t writeParcelHeader(uint8_t* p, uint16_t uFlavor, size_t nBody, bool bForceLong) {
  const size_t nHeader = parcelHeaderLength(nBody, bForceLong);
  if (nHeader == PARCEL_LONG_HEADER_LENGTH) {
    plat::putU16(p, uint16_t(uFlavor | PARCEL_LONG_FORM_BIT));
    plat::putU16(p + 2, 0);
    plat::putU32(p + 4, uint32_t(nHeader + nBody));
  } else {
    plat::putU16(p, uFlavor);
    plat::putU16(p + 2, uint16_t(nHeader + nBody));
  }
  return nHeader;
}
// The 52-byte message header at p, for a body of uBodyLength bytes.
void writeMessageHeader(uint8_t* p, uint8_t uClass, uint8_t uKind, uint32_t uSessionNumber, uint64_t uNonce,
                        uint32_t uRequestNumber, uint8_t uCharset, uint32_t uBodyLength);

// One message: the 52-byte header, then the parcels in order as its body.
plat::Bytes makeMessage(uint8_t uClass, uint8_t uKind, uint32_t uSessionNumber, uint64_t uNonce,
                        uint32_t uRequestNumber, uint8_t uCharset, std::span<const plat::Bytes> aParcels);
plat::Bytes makeMessage(uint8_t uClass, uint8_t uKind, uint32_t uSessionNumber, uint64_t uNonce,
                        uint32_t uRequestNumber, uint8_t uCharset, std::span<const plat::ByteView> aParcels);

// The fields of a received message header.
struct MessageHeader {
  uint8_t uVersion = 0;          // byte 0
  uint8_t uClass = 0;            // low 7 bits of byte 1
  bool bProtected = false;       // bit 0x80 of byte 1
  uint8_t uKind = 0;             // byte 2
  uint32_t uBodyLength = 0;      // bytes 3-4 (high) and 8-9 (low)
  bool bInTransaction = false;   // bit 0 of byte 5
  uint32_t uSessionNumber = 0;   // bytes 20-23
  uint32_t uRequestNumber = 0;   // bytes 32-35
};

// Reads a header from the first 52 bytes; fewer bytes are a malformed
// message.
plat::Result<MessageHeader> readMessageHeader(plat::ByteView abMessage);

// A header that came from the gateway, checked against what the protocol
// fixes in it: the header version 3, the Response class and a kind that
// MESSAGE_KIND names. A header that fails is a malformed message: the
// stream it came on cannot be read in step any more.
plat::Result<MessageHeader> readReceivedHeader(plat::ByteView abMessage);

// Whether the parcels of a received body account for its bytes exactly:
// each parcel's header whole, its declared length at least that header and
// within the body, the last one ending where the body ends. No bytes are
// no parcels, and account for themselves. A body whose header said more
// or fewer bytes than its parcels take is a malformed message.
plat::Error checkParcelsFillBody(plat::ByteView abBody);

// One parcel as found at a position.
struct ParcelView {
  uint16_t uFlavor = 0;        // as on the wire, bit 0x8000 included
  uint16_t uCookedFlavor = 0;  // bit 0x8000 cleared: the index into FLAVOR
  size_t nHeaderLength = 0;    // 4 or 8
  uint32_t uLength = 0;        // declared length: header and body
  plat::ByteView abBody;       // the body, clipped to the bytes really there
  bool bTruncated = false;     // the declared length runs past the bytes

  bool isLongForm() const { return (uFlavor & PARCEL_LONG_FORM_BIT) != 0; }
};

// The parcel that starts at the first byte given. A remainder too short for
// the header, or a declared length smaller than the header, is a malformed
// message. A declared length past the end is not an error here: the body is
// clipped and bTruncated set, and the reader of the body decides.
plat::Result<ParcelView> viewParcel(plat::ByteView abFromParcel);

// The positions of the parcel at the first byte given and of every parcel
// after it; each position runs to the end of the given bytes. The last
// parcel may declare more bytes than remain; its reader must check (see
// viewParcel). No bytes give no positions and no error.
//
// When a parcel cannot be split off, the split stops there: the list keeps
// the positions found so far, that parcel's included, and err tells what was
// malformed.
plat::Result<std::vector<plat::ByteView>> getParcelHeadersFromCurrent(plat::ByteView abFromParcel);

// The cooked flavor of the parcel after the current one, or 0 when no bytes
// follow the current parcel (also when its declared length runs past the
// end). A current parcel that cannot be read, or fewer than two bytes after
// it, is a malformed message; the value is then 0.
plat::Result<uint16_t> peekNextCookedParcelFlavor(plat::ByteView abFromParcel);

}  // namespace corvantasql
