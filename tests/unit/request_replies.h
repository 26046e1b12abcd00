// Replies to requests written out by hand, and the requests a test's peer
// received taken apart, for tests that run whole requests through the
// request path against a scripted socket (scripted_peer.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "wire_bytes.h"

namespace request_replies {

using plat::Bytes;
using plat::ByteView;
using wire_bytes::cat;

inline Bytes u16(size_t n) { return {uint8_t(n >> 8), uint8_t(n)}; }
inline Bytes u32(uint64_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// PCLSUCCESS (8): statement number, activity count, warning code, field
// count, activity type, warning text.
inline Bytes success(uint16_t uStatement, uint32_t uCount, uint16_t uActivity, uint16_t uWarning = 0,
                     std::string_view sWarning = {}, uint16_t uFields = 0) {
  return cat({{0x00, 0x08}, u16(18 + sWarning.size()), u16(uStatement), u32(uCount), u16(uWarning), u16(uFields),
              u16(uActivity), u16(sWarning.size()), wire_bytes::text(sWarning)});
}
// PCLFAILURE (9), PCLERROR (49) or PCLSTMTERROR (192): statement number,
// two unread bytes, error code, text.
inline Bytes errorOf(uint16_t uFlavor, uint16_t uStatement, uint16_t uCode, std::string_view sText) {
  return cat({u16(uFlavor), u16(12 + sText.size()), u16(uStatement), {0x00, 0x00}, u16(uCode), u16(sText.size()),
              wire_bytes::text(sText)});
}
inline Bytes failure(uint16_t uStatement, uint16_t uCode, std::string_view sText) {
  return errorOf(9, uStatement, uCode, sText);
}
inline Bytes statementError(uint16_t uStatement, uint16_t uCode, std::string_view sText) {
  return errorOf(192, uStatement, uCode, sText);
}
inline Bytes endStatement(uint16_t uStatement = 1) { return cat({{0x00, 0x0B, 0x00, 0x06}, u16(uStatement)}); }
inline const Bytes kEndRequest = {0x00, 0x0C, 0x00, 0x06, 0x00, 0x00};
// PCLDATAINFO (71) of (raw type, length) columns.
inline Bytes dataInfo(std::vector<std::pair<uint16_t, uint16_t>> aColumns) {
  Bytes ab = cat({{0x00, 0x47}, u16(6 + 4 * aColumns.size()), u16(aColumns.size())});
  for (auto [uType, uLength] : aColumns) ab = cat({ab, u16(uType), u16(uLength)});
  return ab;
}
// PCLRECORD (10) with the body given.
inline Bytes record(const Bytes& abBody) { return cat({{0x00, 0x0A}, u16(4 + abBody.size()), abBody}); }

// A reply to a Start message (kind 5): the request number, and bit 0 of
// byte 5 set when the session is in a transaction.
inline Bytes startReply(std::vector<Bytes> aParcels, bool bInTransaction = false, uint32_t uRequest = 1) {
  Bytes abBody;
  for (const Bytes& p : aParcels) abBody.insert(abBody.end(), p.begin(), p.end());
  Bytes ab = cat({wire_bytes::replyHeader(2, 5, uint32_t(abBody.size()), 0x0A0B0C0D, uRequest), abBody});
  if (bInTransaction) ab[5] |= 1;
  return ab;
}
// A statement without rows that ends the request.
inline Bytes done(uint32_t uCount = 0, uint16_t uActivity = 1, bool bInTransaction = false, uint32_t uRequest = 1) {
  return startReply({success(1, uCount, uActivity), endStatement(1), kEndRequest}, bInTransaction, uRequest);
}

// One parcel of a request message: its flavor and body (either header form).
struct Parcel {
  uint16_t uFlavor = 0;
  Bytes abBody;
};

inline std::vector<Parcel> parcelsOf(ByteView abMessage) {
  std::vector<Parcel> a;
  if (abMessage.size() < 52) return a;
  ByteView ab = abMessage.subspan(52);
  size_t i = 0;
  while (i + 4 <= ab.size()) {
    uint16_t uFlavor = uint16_t((ab[i] << 8) | ab[i + 1]);
    size_t nHeader = 4;
    size_t n = size_t((ab[i + 2] << 8) | ab[i + 3]);
    if (uFlavor & 0x8000) {
      if (i + 8 > ab.size()) break;
      uFlavor &= 0x7FFF;
      nHeader = 8;
      n = (size_t(ab[i + 4]) << 24) | (size_t(ab[i + 5]) << 16) | (size_t(ab[i + 6]) << 8) | size_t(ab[i + 7]);
    }
    if (n < nHeader || i + n > ab.size()) break;
    a.push_back({uFlavor, Bytes(ab.begin() + ptrdiff_t(i + nHeader), ab.begin() + ptrdiff_t(i + n))});
    i += n;
  }
  return a;
}

inline uint8_t kindOf(ByteView abMessage) { return abMessage.size() > 2 ? abMessage[2] : 0; }

// The request text of a Start message (PCLINDICREQ); "<run startup>" for
// the run-startup parcel, "" for none.
inline std::string requestText(ByteView abMessage) {
  for (const Parcel& p : parcelsOf(abMessage)) {
    if (p.uFlavor == 69 || p.uFlavor == 1) return std::string(p.abBody.begin(), p.abBody.end());
    if (p.uFlavor == 2) return "<run startup>";
  }
  return "";
}

// The indicator-data parcels (68, or 142 in LOB mode) of a Start message.
inline std::vector<Bytes> dataRows(ByteView abMessage) {
  std::vector<Bytes> a;
  for (const Parcel& p : parcelsOf(abMessage)) {
    if (p.uFlavor == 68 || p.uFlavor == 142) a.push_back(p.abBody);
  }
  return a;
}

// The texts of the Start messages among the messages written.
inline std::vector<std::string> startTexts(const std::vector<Bytes>& aWrites) {
  std::vector<std::string> a;
  for (const Bytes& ab : aWrites) {
    if (kindOf(ab) == 5) a.push_back(requestText(ab));
  }
  return a;
}

inline size_t bodyLength(ByteView abMessage) { return abMessage.size() < 52 ? 0 : abMessage.size() - 52; }

}  // namespace request_replies
