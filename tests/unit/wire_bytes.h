// Building wire bytes by hand in tests: literal pieces joined together,
// texts padded to fixed widths, and the 52-byte headers of received and
// sent messages written out field by field (independent of the driver's
// own message builder).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/bytes.h"

namespace wire_bytes {

using plat::Bytes;

inline Bytes cat(std::initializer_list<Bytes> aPieces) {
  Bytes ab;
  for (const Bytes& p : aPieces) ab.insert(ab.end(), p.begin(), p.end());
  return ab;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The text followed by blanks up to the width.
inline Bytes padded(std::string_view s, size_t nWidth) {
  Bytes ab = text(s);
  ab.resize(nWidth, ' ');
  return ab;
}

// A received message header: version 3, class byte, kind, body length in
// bytes 3-4 and 8-9, flags, session number at 20-23, request number at
// 32-35, character set 191 at 37.
inline Bytes replyHeader(uint8_t uClass, uint8_t uKind, uint32_t uBodyLength, uint32_t uSession = 0,
                         uint32_t uRequest = 0) {
  Bytes ab(52, 0);
  ab[0] = 3;
  ab[1] = uClass;
  ab[2] = uKind;
  ab[3] = uint8_t(uBodyLength >> 24);
  ab[4] = uint8_t(uBodyLength >> 16);
  ab[5] = 0;
  ab[8] = uint8_t(uBodyLength >> 8);
  ab[9] = uint8_t(uBodyLength);
  ab[20] = uint8_t(uSession >> 24);
  ab[21] = uint8_t(uSession >> 16);
  ab[22] = uint8_t(uSession >> 8);
  ab[23] = uint8_t(uSession);
  ab[32] = uint8_t(uRequest >> 24);
  ab[33] = uint8_t(uRequest >> 16);
  ab[34] = uint8_t(uRequest >> 8);
  ab[35] = uint8_t(uRequest);
  ab[37] = 191;
  return ab;
}

// A sent message header: version 3, class byte, kind, body length in bytes
// 3-4 and 8-9, flags 7, session number at 20-23, nonce at 24-31, request
// number at 32-35, character set 191 at 37.
inline Bytes sentHeader(uint8_t uClass, uint8_t uKind, size_t nBodyLength, uint32_t uSession, uint64_t uNonce,
                        uint32_t uRequest) {
  Bytes ab(52, 0);
  ab[0] = 3;
  ab[1] = uClass;
  ab[2] = uKind;
  ab[3] = uint8_t(nBodyLength >> 24);
  ab[4] = uint8_t(nBodyLength >> 16);
  ab[5] = 7;
  ab[8] = uint8_t(nBodyLength >> 8);
  ab[9] = uint8_t(nBodyLength);
  for (int i = 0; i < 4; ++i) ab[20 + i] = uint8_t(uSession >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) ab[24 + i] = uint8_t(uNonce >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ab[32 + i] = uint8_t(uRequest >> (24 - 8 * i));
  ab[37] = 191;
  return ab;
}

// A whole reply message: the header, then the parcels as given.
inline Bytes replyMessage(uint8_t uKind, std::initializer_list<Bytes> aParcels, uint32_t uSession = 0) {
  Bytes abBody = cat(aParcels);
  return cat({replyHeader(2, uKind, uint32_t(abBody.size()), uSession), abBody});
}

}  // namespace wire_bytes
