// Reading rows: the record parcels of a response, the layout of their
// fields, and the Continue and cancel messages that go with a response.
// The operations are members of CorvantaRows (rows.h): fetchNextParcel,
// Next and decodeRecordBody in row_fetch.cpp; NextResultSet, Close and the
// fake result set in result_sets.cpp; the column types in
// column_types.cpp.
//
// A record body is the presence bits of its columns (ceil(n / 8) bytes; bit
// 0x80 >> (i % 8) of byte i / 8 set means column i is NULL), then one field
// per column in column order, a NULL column's field included. A field's
// layout follows the column's cooked data type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "corvantasql/wire/database_codes.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"

namespace corvantasql {

class corvantaConnection;

// Warnings that say no data follows: a statement that carries one has no
// rows and ends the response.
constexpr bool isNoDataWarning(uint16_t uWarningCode) {
  return uWarningCode == kDbErrorNoDataA || uWarningCode == kDbErrorNoDataB;
}

enum class fieldLayout : uint8_t {
  unsupported,  // the row cannot be decoded
  length8,      // 8-byte length, then the bytes (inline large values)
  length2,      // 2-byte length, then the bytes
  length1,      // 1-byte length, then the bytes (NUMBER)
  fixed,        // exactly the column's byte count
};

constexpr fieldLayout recordFieldLayout(uint16_t uCookedDataType) {
  switch (uCookedDataType) {
    case 400:  // BLOB
    case 416:  // CLOB
    case 852:  // XML
    case 880:  // JSON
      return fieldLayout::length8;
    case 408:  // LOCATOR(BLOB)
    case 424:  // LOCATOR(CLOB)
    case 448:  // VARCHAR
    case 456:  // LONG VARCHAR
    case 688:  // VARBYTE
    case 696:  // LONG VARBYTE
    case 844:  // PERIOD(TIMESTAMP)
    case 848:  // PERIOD(TIMESTAMP WITH TIME ZONE)
    case 860:  // LOCATOR(XML)
    case 884:  // LOCATOR(JSON)
      return fieldLayout::length2;
    case 604:  // NUMBER
      return fieldLayout::length1;
    case 452:  // CHAR
    case 480:  // FLOAT
    case 484:  // DECIMAL
    case 496:  // INTEGER
    case 500:  // SMALLINT
    case 600:  // BIGINT
    case 692:  // BYTE
    case 748:  // DATE (text)
    case 752:  // DATE (integer)
    case 756:  // BYTEINT
    case 760:  // TIME
    case 764:  // TIMESTAMP
    case 768:  // TIME WITH TIME ZONE
    case 772:  // TIMESTAMP WITH TIME ZONE
    case 832:  // PERIOD(DATE)
    case 836:  // PERIOD(TIME)
    case 840:  // PERIOD(TIME WITH TIME ZONE)
      return fieldLayout::fixed;
    default:
      // The fourteen INTERVAL types.
      if (uCookedDataType >= 776 && uCookedDataType <= 824 && uCookedDataType % 4 == 0) return fieldLayout::fixed;
      return fieldLayout::unsupported;
  }
}

// The length prefix of a field of each cooked type below 1024: 0 for a
// field of exactly the column's byte count, 1, 2 or 8, or kNoRecordPrefix
// for a type a record cannot carry. Made from recordFieldLayout, so the
// two cannot differ.
inline constexpr uint8_t kNoRecordPrefix = 0xFF;
inline constexpr size_t kRecordPrefixTypes = 1024;
inline constexpr std::array<uint8_t, kRecordPrefixTypes> kRecordFieldPrefixes = [] {
  std::array<uint8_t, kRecordPrefixTypes> a{};
  for (size_t i = 0; i < kRecordPrefixTypes; ++i) {
    switch (recordFieldLayout(uint16_t(i))) {
      case fieldLayout::fixed: a[i] = 0; break;
      case fieldLayout::length1: a[i] = 1; break;
      case fieldLayout::length2: a[i] = 2; break;
      case fieldLayout::length8: a[i] = 8; break;
      case fieldLayout::unsupported: a[i] = kNoRecordPrefix; break;
    }
  }
  return a;
}();

// The scale a fetched value carries: the column's scale for the types
// whose scale the bytes do not tell (DECIMAL and the periods with time),
// and for a NULL also for the intervals with seconds; 0 for the rest.
constexpr bool fetchedValueTakesScale(uint16_t uCookedDataType, bool bPresent) {
  switch (uCookedDataType) {
    case 484:
    case 836:
    case 840:
    case 844:
    case 848:
      return true;
    case 800:
    case 812:
    case 820:
    case 824:
      return !bPresent;
    default:
      return false;
  }
}

// The Continue message of a request: one parcel of the given flavor (153,
// or 154 to keep the response) carrying the response size limit.
plat::Bytes makeContinueMessage(corvantaConnection& con, uint32_t uRequestNumber, uint16_t uFlavor,
                                uint32_t uResponseLimit);

// The cancel message of a request: one empty cancel parcel.
plat::Bytes makeCancelMessage(corvantaConnection& con, uint32_t uRequestNumber);

}  // namespace corvantasql
