// The walk over one record body's fields (see row_fetch.h for the layout):
// presence bits, then each column's field, its length checked against what
// remains before a byte of it is read. The general decode, the quick
// gathering of fields and the row stream's one-pass writer all walk a
// record with it, each doing its own thing with the fields, so the layout
// and its bounds are in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvantasql/result/column_metadata.h"
#include "corvantasql/result/record_sink.h"
#include "corvantasql/result/row_fetch.h"
#include "platform/bytes.h"

namespace corvantasql {

// Where a walk found a record not to hold its columns' fields.
enum class recordFault : uint8_t {
  presenceBits,     // fewer bytes than the presence bits
  unsupportedType,  // a column of a type a record cannot carry
  shortPrefix,      // a field's length prefix runs past the body
  longField,        // a field's bytes run past the body
};

// What a walk tells a fault handler: the column (0-based) and, as the fault
// has them, the prefix width, the field's length and the bytes that remain
// (after the prefix, for a long field; the body's size, for the presence
// bits).
struct recordFaultAt {
  recordFault fault;
  size_t iColumn = 0;
  size_t nPrefix = 0;
  uint64_t uLength = 0;
  size_t nLeft = 0;
};

// Walks abBody's fields, column by column. The handler has
//   bool column(size_t i, const columnMetadata& col, bool bPresent, size_t nLeft)
//     before the column's field is read (nLeft: bytes from its prefix on);
//     false ends the walk there;
//   bool field(size_t i, const recordField& f)
//     with the field's bytes (without their prefix); false ends the walk;
//   void fault(const recordFaultAt& at)
//     where the body does not hold the fields, which ends the walk.
// True when every column's field was walked. Inlined into each caller, so
// that a handler's empty steps cost nothing.
template <typename Handler>
[[gnu::always_inline]] inline bool walkRecordFields(std::span<const columnMetadata> aColumns, plat::ByteView abBody,
                                                    Handler& h) {
  const size_t nColumns = aColumns.size();
  const size_t nPresenceBytes = (nColumns + 7) / 8;
  if (abBody.size() < nPresenceBytes) {
    h.fault(recordFaultAt{recordFault::presenceBits, 0, 0, 0, abBody.size()});
    return false;
  }
  const uint8_t* const pPresence = abBody.data();
  const uint8_t* p = pPresence + nPresenceBytes;
  size_t nLeft = abBody.size() - nPresenceBytes;
  unsigned uBits = 0;  // the presence bits of the column and those after it in its byte, from bit 7
  for (size_t i = 0; i < nColumns; ++i) {
    const columnMetadata& col = aColumns[i];
    if (i % 8 == 0) uBits = pPresence[i / 8];
    const bool bPresent = (uBits & 0x80u) == 0;
    uBits <<= 1;
    if (!h.column(i, col, bPresent, nLeft)) return false;
    const uint16_t uType = col.M_uCookedDataType;
    const uint8_t uPrefix = uType < kRecordPrefixTypes ? kRecordFieldPrefixes[uType] : kNoRecordPrefix;
    uint64_t uLength = 0;
    if (uPrefix == 0) {
      uLength = col.M_uByteCount;
    } else if (uPrefix == kNoRecordPrefix) {
      h.fault(recordFaultAt{recordFault::unsupportedType, i, 0, 0, nLeft});
      return false;
    } else if (nLeft < uPrefix) {
      h.fault(recordFaultAt{recordFault::shortPrefix, i, uPrefix, 0, nLeft});
      return false;
    } else if (uPrefix == 2) {
      uLength = plat::getU16(p);
    } else if (uPrefix == 1) {
      uLength = p[0];
    } else {
      // A NULL large value skips only its length (which the database sends
      // as 0).
      uLength = bPresent ? plat::getU64(p) : 0;
    }
    if (uLength > nLeft - uPrefix) {
      h.fault(recordFaultAt{recordFault::longField, i, uPrefix, uLength, nLeft - uPrefix});
      return false;
    }
    const recordField f{p + uPrefix, size_t(uLength), bPresent};
    p += uPrefix + size_t(uLength);
    nLeft -= uPrefix + size_t(uLength);
    if (!h.field(i, f)) return false;
  }
  return true;
}

}  // namespace corvantasql
