/*
 * Lays out outgoing messages and parcels and reads received ones back. The writers add up the body
 * size first, allocate one buffer and copy the pieces in behind the header. On the reading side
 * readParcelHeader does the checking of a single parcel, and the functions that walk a body or
 * look ahead call it at successive offsets, moving on by the declared length. A parcel that
 * declares more than is there is only marked as truncated; each caller decides whether that is an
 * error, the end of the walk or nothing to report.
 */
#include "corvantasql/wire/framing.h"

#include <cstring>

#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

plat::Error malformed(const plat::ErrorText& detail) {
  return plat::Error::Wrap(plat::Messagef("malformed message: %v", detail), ErrMalformedMessage());
}

// The parcel at the first byte given, its header checked; nOffset is where
// that byte lies in the caller's bytes, for the error text.
plat::Result<ParcelView> readParcelHeader(plat::ByteView abFromParcel, size_t nOffset) {
  plat::Result<ParcelView> r;
  ParcelView& v = r.value;
  plat::BeReader rd(abFromParcel);
  // The top bit of the flavor decides between the two header forms, so these two bytes are read
  // before anything is known about the length.
  if (!rd.u16(v.uFlavor)) {
    r.err = malformed(plat::Messagef("%v bytes at offset %v are too short for a parcel header",
                                    abFromParcel.size(), nOffset));
    return r;
  }
  v.uCookedFlavor = uint16_t(v.uFlavor & ~PARCEL_LONG_FORM_BIT);
  bool bOk;
  if (v.isLongForm()) {
    v.nHeaderLength = PARCEL_LONG_HEADER_LENGTH;
    // The long form has two bytes of padding and then a 32-bit length. Given 6 bytes, the flavor
    // and the skip succeed but u32 finds only 2 bytes left, and the header is refused below.
    bOk = rd.skip(2) && rd.u32(v.uLength);
  } else {
    v.nHeaderLength = PARCEL_SHORT_HEADER_LENGTH;
    uint16_t u16 = 0;
    bOk = rd.u16(u16);
    v.uLength = u16;
  }
  if (!bOk) {
    r.err = malformed(plat::Messagef("%v bytes at offset %v are too short for the %v-byte header of parcel %v",
                                    abFromParcel.size(), nOffset, v.nHeaderLength, v.uCookedFlavor));
    return r;
  }
  // The walkers rely on this check: a declared length of 0 would keep them at the same offset for
  // ever, and a length below the header would make the body size below wrap around.
  if (v.uLength < v.nHeaderLength) {
    r.err = malformed(plat::Messagef("parcel %v at offset %v declares length %v, shorter than its %v-byte header",
                                    v.uCookedFlavor, nOffset, v.uLength, v.nHeaderLength));
    return r;
  }
  // The header was read whole, so nEnd is at least nHeaderLength in both cases. A short parcel
  // that declares 10 bytes where 7 remain gets a 3-byte body, while uLength stays 10.
  size_t nEnd = v.uLength;
  if (nEnd > abFromParcel.size()) {
    nEnd = abFromParcel.size();
    v.bTruncated = true;
  }
  v.abBody = abFromParcel.subspan(v.nHeaderLength, nEnd - v.nHeaderLength);
  return r;
}

// One body for both makeMessage overloads: Parcel is either an owned buffer or a borrowed view,
// and only size(), data() and empty() are used.
template <typename Parcel>
plat::Bytes buildMessage(uint8_t uClass, uint8_t uKind, uint32_t uSessionNumber, uint64_t uNonce,
                         uint32_t uRequestNumber, uint8_t uCharset, std::span<const Parcel> aParcels) {
  size_t nBody = 0;
  for (const Parcel& p : aParcels) nBody += p.size();
  plat::Bytes ab(MESSAGE_HEADER_LENGTH + nBody, 0);
  uint8_t* h = ab.data();
  // The body length field has 32 bits, so the parcels together must stay below 4 GiB.
  writeMessageHeader(h, uClass, uKind, uSessionNumber, uNonce, uRequestNumber, uCharset, uint32_t(nBody));
  size_t n = MESSAGE_HEADER_LENGTH;
  for (const Parcel& p : aParcels) {
    // An empty parcel may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.empty()) std::memcpy(h + n, p.data(), p.size());
    n += p.size();
  }
  return ab;
}

}  // namespace

// Built on the first call, which also makes it usable while other statics are being initialised;
// every call returns the same object, and that is the one malformed() wraps.
const plat::Error& ErrMalformedMessage() {
  static const plat::Error err = plat::Error::New("malformed message");
  return err;
}

void writeMessageHeader(uint8_t* h, uint8_t uClass, uint8_t uKind, uint32_t uSessionNumber, uint64_t uNonce,
                        uint32_t uRequestNumber, uint8_t uCharset, uint32_t uBodyLength) {
  // The caller's buffer may hold old bytes, and the fields below do not cover the whole header:
  // whatever is not set here must go out as zero.
  std::memset(h, 0, MESSAGE_HEADER_LENGTH);
  h[0] = MESSAGE_HEADER_VERSION;
  h[1] = uClass;
  h[2] = uKind;
  // The body length is split into two halves that do not adjoin: 0x00012345 puts 0x0001 at bytes
  // 3-4 and 0x2345 at bytes 8-9. readMessageHeader joins them again.
  plat::putU16(h + 3, uint16_t(uBodyLength >> 16));
  h[5] = MESSAGE_SENT_FLAGS;
  plat::putU16(h + 8, uint16_t(uBodyLength));
  plat::putU32(h + 20, uSessionNumber);
  plat::putU64(h + 24, uNonce);
  plat::putU32(h + 32, uRequestNumber);
  h[37] = uCharset;
}

plat::Bytes makeParcelEx(bool bForceLong, uint16_t uFlavor, std::span<const plat::ByteView> aPieces) {
  size_t nBody = 0;
  for (plat::ByteView p : aPieces) nBody += p.size();
  // The size and the header must be worked out from the same nBody and bForceLong, or the pieces
  // would not fit behind the header. A body of 65531 bytes makes 65535 with the short header; one
  // byte more takes the long header and makes 65540.
  plat::Bytes ab(parcelHeaderLength(nBody, bForceLong) + nBody, 0);
  uint8_t* p = ab.data();
  size_t n = writeParcelHeader(p, uFlavor, nBody, bForceLong);
  for (plat::ByteView piece : aPieces) {
    if (!piece.empty()) std::memcpy(p + n, piece.data(), piece.size());
    n += piece.size();
  }
  return ab;
}

plat::Bytes makeParcelEx(bool bForceLong, uint16_t uFlavor, std::initializer_list<plat::ByteView> aPieces) {
  return makeParcelEx(bForceLong, uFlavor, std::span<const plat::ByteView>(aPieces.begin(), aPieces.size()));
}

plat::Bytes makeMessage(uint8_t uClass, uint8_t uKind, uint32_t uSessionNumber, uint64_t uNonce,
                        uint32_t uRequestNumber, uint8_t uCharset, std::span<const plat::Bytes> aParcels) {
  return buildMessage(uClass, uKind, uSessionNumber, uNonce, uRequestNumber, uCharset, aParcels);
}

plat::Bytes makeMessage(uint8_t uClass, uint8_t uKind, uint32_t uSessionNumber, uint64_t uNonce,
                        uint32_t uRequestNumber, uint8_t uCharset, std::span<const plat::ByteView> aParcels) {
  return buildMessage(uClass, uKind, uSessionNumber, uNonce, uRequestNumber, uCharset, aParcels);
}

// Decodes without judging: any 52 bytes give a header, whatever their version, class or kind.
// Bytes past the header are ignored, and the body length is not compared with them.
plat::Result<MessageHeader> readMessageHeader(plat::ByteView abMessage) {
  plat::Result<MessageHeader> r;
  if (abMessage.size() < MESSAGE_HEADER_LENGTH) {
    r.err = malformed(plat::Messagef("%v bytes are too short for a %v-byte message header", abMessage.size(),
                                    MESSAGE_HEADER_LENGTH));
    return r;
  }
  const uint8_t* h = abMessage.data();
  MessageHeader& m = r.value;
  m.uVersion = h[0];
  // A byte of 0x85 gives class 5 with bProtected set.
  m.uClass = uint8_t(h[1] & ~MESSAGE_PROTECTED_BIT);
  m.bProtected = (h[1] & MESSAGE_PROTECTED_BIT) != 0;
  m.uKind = h[2];
  // The high half is widened before the shift, since a 16-bit value promoted to a signed int could
  // overflow when moved up 16 bits.
  m.uBodyLength = (uint32_t(plat::getU16(h + 3)) << 16) | plat::getU16(h + 8);
  m.bInTransaction = (h[5] & 1) != 0;
  m.uSessionNumber = plat::getU32(h + 20);
  m.uRequestNumber = plat::getU32(h + 32);
  return r;
}

plat::Result<MessageHeader> readReceivedHeader(plat::ByteView abMessage) {
  plat::Result<MessageHeader> r = readMessageHeader(abMessage);
  if (r.err) return r;
  const MessageHeader& m = r.value;
  // The first check that fails gives the error text. The decoded fields stay in r.value even then.
  if (m.uVersion != MESSAGE_HEADER_VERSION) {
    r.err = malformed(plat::Messagef("header version %v, not %v", m.uVersion, MESSAGE_HEADER_VERSION));
  } else if (m.uClass != kClassResponse) {
    r.err = malformed(plat::Messagef("message class %v, not %v (%v)", m.uClass, kClassResponse,
                                    nameOf(MESSAGE_CLASS, kClassResponse)));
  } else if (nameOf(MESSAGE_KIND, m.uKind) == "unknown") {
    r.err = malformed(plat::Messagef("message kind %v, which no message has", m.uKind));
  }
  return r;
}

plat::Error checkParcelsFillBody(plat::ByteView abBody) {
  size_t nOffset = 0;
  while (nOffset < abBody.size()) {
    plat::Result<ParcelView> v = readParcelHeader(abBody.subspan(nOffset), nOffset);
    if (v.err) return v.err;
    // Caught before the offset moves, so nOffset can reach the end of the body but not pass it. In
    // a 20-byte body, parcels of 12 and 8 bytes end exactly at 20; if the second declared 10, it
    // would be refused here.
    if (v.value.bTruncated) {
      return malformed(plat::Messagef("parcel %v at offset %v declares length %v, but the message header gives "
                                      "the body %v bytes",
                                      v.value.uCookedFlavor, nOffset, v.value.uLength, abBody.size()));
    }
    nOffset += v.value.uLength;
  }
  return plat::Error();
}

plat::Result<ParcelView> viewParcel(plat::ByteView abFromParcel) { return readParcelHeader(abFromParcel, 0); }

plat::Result<std::vector<plat::ByteView>> getParcelHeadersFromCurrent(plat::ByteView abFromParcel) {
  plat::Result<std::vector<plat::ByteView>> r;
  size_t nOffset = 0;
  while (nOffset < abFromParcel.size()) {
    plat::ByteView abHere = abFromParcel.subspan(nOffset);
    // Added before its header is checked, so that a malformed parcel is the last entry of the
    // list; splitResponseParcels counts on this for its error text.
    r.value.push_back(abHere);
    plat::Result<ParcelView> v = readParcelHeader(abHere, nOffset);
    if (v.err) {
      r.err = v.err;
      break;
    }
    // Every step moves on by at least a header, so the walk ends.
    if (abHere.size() <= v.value.uLength) break;
    nOffset += v.value.uLength;
  }
  return r;
}

plat::Result<uint16_t> peekNextCookedParcelFlavor(plat::ByteView abFromParcel) {
  plat::Result<uint16_t> r;
  plat::Result<ParcelView> v = readParcelHeader(abFromParcel, 0);
  if (v.err) {
    r.err = v.err;
    return r;
  }
  // Past this line at least one byte follows the current parcel, so the read below can fail only
  // when exactly one is left.
  if (v.value.bTruncated || abFromParcel.size() == v.value.uLength) return r;
  plat::BeReader rd(abFromParcel.subspan(v.value.uLength));
  uint16_t uFlavor = 0;
  if (!rd.u16(uFlavor)) {
    r.err = malformed(plat::Messagef("a single byte after the parcel of flavor %v is too short for a parcel header",
                                    v.value.uCookedFlavor));
    return r;
  }
  // Only the flavor of the next parcel is looked at. Its length is not checked, and two bytes are
  // enough even though they are not a whole header.
  r.value = uint16_t(uFlavor & ~PARCEL_LONG_FORM_BIT);
  return r;
}

}  // namespace corvantasql
