// The three families of metadata parcels: data information (flavors 71 and
// 146), prepare information (86 and 125) and statement information (169).
// They come from the network, so every count and length is checked against
// the parcel before it is used: a parcel cut short or one whose counts and
// lengths run past it is a malformed parcel, reported as a driver error.
#include <string>
#include <vector>

#include "corvantasql/result/column_metadata.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_trace.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// Both ends count: 832 and 848 are period types, 849 is not. The code must be the cooked one that
// setDataType derives, and readTypeAndSize uses the answer to choose how a size field is split.
constexpr bool isPeriodType(uint16_t uCooked) { return uCooked >= 832 && uCooked <= 848; }

Error malformedParcel(const CorvantaRows& rows, uint16_t uCookedFlavor, std::string sWhy) {
  return rows.con().makeDriverError(
      Error(), "Malformed %v parcel: %v", nameOf(FLAVOR, uCookedFlavor), sWhy);
}

// The parcel at the first byte given, its body within its declared length.
plat::Result<ParcelView> viewMetadataParcel(const CorvantaRows& rows, plat::ByteView abParcel) {
  plat::Result<ParcelView> view = viewParcel(abParcel);
  // The header is tested first, because the flavor and length named in the other message can be
  // relied on only once it has been read.
  if (view.err) {
    view.err = rows.con().makeDriverError(view.err, "Malformed parcel: its header cannot be read");
  } else if (view.value.bTruncated) {
    view.err = malformedParcel(rows, view.value.uCookedFlavor,
                               plat::Sprintf("its length %v runs past the %v bytes received", view.value.uLength,
                                             abParcel.size()));
  }
  // Either fault travels in the view's err, so a caller tests that before it touches abBody.
  return view;
}

// A text: a u16 byte length and that many bytes, taken as they are.
bool readText(plat::BeReader& r, std::string& s) {
  uint16_t uLength = 0;
  plat::ByteView ab;
  // Bytes 00 02 41 42 give "AB", and a length of 0 gives an empty text and true. On a short read s
  // keeps its old content and the caller must give up on the item.
  if (!r.u16(uLength) || !r.bytes(uLength, ab)) return false;
  s.assign(plat::asText(ab));
  return true;
}

// A flag: one byte, true when it is 'Y'.
bool readFlag(plat::BeReader& r, bool& b) {
  uint8_t u = 0;
  if (!r.u8(u)) return false;
  // A byte other than 'Y', lower-case 'y' included, reads as false and is not treated as
  // malformed.
  b = u == 'Y';
  return true;
}

// Both codes are kept in step here: the raw one is needed later by isProcedureInputParameter, the
// cooked one by the type lookups.
void setDataType(columnMetadata& m, uint16_t uRaw) {
  m.M_uRawDataType = uRaw;
  m.M_uCookedDataType = cookedDataType(uRaw);
}

// The data type and the size field of a data-information or
// prepare-information column: 2 bytes in the narrow flavors, 8 in the wide.
bool readTypeAndSize(plat::BeReader& r, bool bWide, columnMetadata& m) {
  uint16_t uRaw = 0;
  if (!r.u16(uRaw)) return false;
  setDataType(m, uRaw);
  const uint16_t uCooked = m.M_uCookedDataType;
  // For these types the size field is two numbers and not one byte count. A narrow decimal with
  // bytes 0A 02 has precision 10 and scale 2.
  if (uCooked == TYPE_DECIMAL || isPeriodType(uCooked)) {
    uint8_t uFirst = 0;
    uint8_t uSecond = 0;
    if (bWide) {
      uint32_t u1 = 0;
      uint32_t u2 = 0;
      if (!r.u32(u1) || !r.u32(u2)) return false;
      // The wide flavor sends each number in 4 bytes, and only the lowest is kept, so 258 would
      // become 2.
      uFirst = uint8_t(u1);
      uSecond = uint8_t(u2);
    } else if (!r.u8(uFirst) || !r.u8(uSecond)) {
      return false;
    }
    if (uCooked == TYPE_DECIMAL) {
      m.M_uPrecision = uFirst;
      // No byte count is sent for a decimal, so it is worked out from the precision.
      m.M_uByteCount = decimalByteCount(uFirst);
    } else {
      // A period's first number is its byte count, and its precision is left as it was. The second
      // number is the scale, as for a decimal.
      m.M_uByteCount = uFirst;
    }
    m.M_uScale = uSecond;
    return true;
  }
  if (bWide) return r.u64(m.M_uByteCount);
  // The narrow size is read into a 16-bit local because M_uByteCount takes a 64-bit read; it
  // reaches 65535 at most.
  uint16_t uByteCount = 0;
  if (!r.u16(uByteCount)) return false;
  m.M_uByteCount = uByteCount;
  return true;
}

// The fields of a full statement-information item that serve only the
// DEBUG line.
struct statementInfoExtras {
  uint8_t uSPParameterDirection = 0;
  uint16_t uStructDepth = 0;
  uint8_t uTemporal = 0;
  std::string sAttributeName;
  // readFullContent also copies this into the column, where it can decide the type facts.
  uint16_t uServerDataType = 0;
  uint16_t nArrayNumberOfDimensions = 0;
  std::vector<uint32_t> auArrayMaxCardinalities;
  std::vector<uint32_t> auArrayLowerBounds;
};

// Prints the extras in the log line of parseStatementInfoParcel. The format character is ignored,
// so the text is the same for each verb.
void formatValue(std::string& out, const statementInfoExtras& x, char) {
  plat::SprintfTo(out,
                  "{uSPParameterDirection:%v uStructDepth:%v uTemporal:%v sAttributeName:%v uServerDataType:%v "
                  "nArrayNumberOfDimensions:%v auArrayMaxCardinalities:%v auArrayLowerBounds:%v}",
                  x.uSPParameterDirection, x.uStructDepth, x.uTemporal, x.sAttributeName, x.uServerDataType,
                  x.nArrayNumberOfDimensions, x.auArrayMaxCardinalities, x.auArrayLowerBounds);
}

// For numbers sent in 2 bytes but held in 1: 00 80 gives 128, while 01 00 gives 0. A short read
// leaves u alone.
bool readLowByte(plat::BeReader& r, uint8_t& u) {
  uint16_t u16 = 0;
  if (!r.u16(u16)) return false;
  u = uint8_t(u16);
  return true;
}

// The order of the reads is the order of the fields in the item, so none may be moved. Each chain
// stops at the first read that fails, leaving m and x half filled; the caller then drops them and
// reports the parcel.
bool readFullContent(plat::BeReader& r, columnMetadata& m, statementInfoExtras& x) {
  uint16_t uRaw = 0;
  if (!readText(r, m.M_sDatabaseName) || !readText(r, m.M_sObjectName) || !readText(r, m.M_sName) ||
      !r.u16(m.M_uPosition) || !readText(r, m.M_sAsClauseName) || !readText(r, m.M_sTitle) ||
      !readText(r, m.M_sFormat) || !readText(r, m.M_sDefaultValue) || !readFlag(r, m.M_bIdentityColumn) ||
      !readFlag(r, m.M_bDefinitelyWritable) || !readFlag(r, m.M_bNullable) || !readFlag(r, m.M_bMayBeNull) ||
      !readFlag(r, m.M_bSearchable) || !readFlag(r, m.M_bWritable) || !r.u16(uRaw)) {
    return false;
  }
  setDataType(m, uRaw);
  if (!r.u16(m.M_uUDTKind) || !readText(r, m.M_sUDTName) || !readText(r, m.M_sDataTypeMiscInfo) ||
      !r.u64(m.M_uByteCount) || !readLowByte(r, m.M_uPrecision) || !r.u16(m.M_uIntervalDigits) ||
      !readLowByte(r, m.M_uScale) || !r.u8(m.M_uServerCharsetCode) || !r.u64(m.M_uMaxCharacterCount) ||
      !readFlag(r, m.M_bCaseSensitive) || !readFlag(r, m.M_bSigned) || !readFlag(r, m.M_bKeyColumn) ||
      !readFlag(r, m.M_bUnique) || !readFlag(r, m.M_bExpression) || !readFlag(r, m.M_bSortable) ||
      !r.u8(x.uSPParameterDirection)) {
    return false;
  }
  // Newer databases append structure and array facts; older ones end here.
  if (r.remaining() >= 7) {
    // The 7 bytes asked for are the least this part takes: 2 + 1 + 2 for an empty name + 2.
    // Between 1 and 6 bytes left over are ignored, but a name that runs past the item still fails
    // it.
    if (!r.u16(x.uStructDepth) || !r.u8(x.uTemporal) || !readText(r, x.sAttributeName) ||
        !r.u16(x.uServerDataType)) {
      return false;
    }
    // A server type of 0 makes parseStatementInfoParcel look up the type facts by the cooked type
    // instead.
    m.M_uServerDataType = x.uServerDataType;
    if (r.remaining() >= 2) {
      if (!r.u16(x.nArrayNumberOfDimensions)) return false;
      const size_t nDimensions = x.nArrayNumberOfDimensions;
      // Each dimension takes 8 bytes, two numbers of 4. Three dimensions with 23 bytes left fail,
      // since 23 / 8 is 2. The test stands before the resizes, so a false count reserves no
      // memory, and it is why the reads below go unchecked.
      if (r.remaining() / 8 < nDimensions) return false;
      x.auArrayMaxCardinalities.resize(nDimensions);
      x.auArrayLowerBounds.resize(nDimensions);
      // The maximums of all dimensions come first and then all the lower bounds, so the two loops
      // cannot be merged.
      for (uint32_t& u : x.auArrayMaxCardinalities) r.u32(u);
      for (uint32_t& u : x.auArrayLowerBounds) r.u32(u);
    }
  }
  return true;
}

// The fields take 16 bytes (2 + 8 + 2 + 2 + 2) and bring no names, so a column described this way
// gets an empty name from parseStatementInfoParcel.
bool readLimitedContent(plat::BeReader& r, columnMetadata& m) {
  uint16_t uRaw = 0;
  if (!r.u16(uRaw)) return false;
  setDataType(m, uRaw);
  return r.u64(m.M_uByteCount) && readLowByte(r, m.M_uPrecision) && r.u16(m.M_uIntervalDigits) &&
         readLowByte(r, m.M_uScale);
}

}  // namespace

// Appends one entry per column to each of the three column lists, which must stay equal in length
// and order. It clears nothing itself: processResponseBundle empties the lists beforehand, except
// on an export session.
Error CorvantaRows::parseDataInfoParcel(uint16_t uFlavor, plat::ByteView abParcel) {
  rowsTraceScope trace(*this, "parseDataInfoParcel");
  plat::Result<ParcelView> view = viewMetadataParcel(*this, abParcel);
  if (view.err) return view.err;
  // With the long-form bit masked off, a flavor compares equal to PCLDATAINFOX in either form.
  const uint16_t uCookedFlavor = uint16_t(uFlavor & ~PARCEL_LONG_FORM_BIT);
  const bool bWide = uCookedFlavor == PCLDATAINFOX;
  const bool bDebug = con().hasDebugLog();

  plat::BeReader r(view.value.abBody);
  uint32_t nColumns = 0;
  uint16_t nNarrowColumns = 0;
  // The count is 4 bytes wide in the wide flavor and 2 in the narrow, hence the two variables.
  if (bWide ? !r.u32(nColumns) : !r.u16(nNarrowColumns)) {
    return malformedParcel(*this, uCookedFlavor,
                           plat::Sprintf("its body of %v bytes is too short for the column count",
                                         view.value.abBody.size()));
  }
  if (!bWide) nColumns = nNarrowColumns;
  // Every column is a data type and a size field; a count that the body
  // cannot hold is refused before anything is reserved for it.
  const size_t nColumnLength = bWide ? 10 : 4;
  // The lengths are 2 + 8 and 2 + 2. Three narrow columns need 12 bytes; with 11 left, 11 / 4 is 2
  // and the parcel is refused. Dividing avoids a product that could overflow, and bytes left after
  // the last column are ignored.
  if (r.remaining() / nColumnLength < nColumns) {
    return malformedParcel(*this, uCookedFlavor,
                           plat::Sprintf("%v columns of %v bytes each do not fit the %v bytes that follow the count",
                                         nColumns, nColumnLength, r.remaining()));
  }

  m_aColumnMetadata.reserve(m_aColumnMetadata.size() + nColumns);
  m_asColumnNames.reserve(m_asColumnNames.size() + nColumns);
  m_atColumnScanTypes.reserve(m_atColumnScanTypes.size() + nColumns);
  for (uint32_t nColumn = 1; nColumn <= nColumns; ++nColumn) {
    columnMetadata m;
    readTypeAndSize(r, bWide, m);  // the length check above covers every column
    // Logged before the type name and length facts are filled in, so the line shows what the
    // parcel itself gave.
    if (bDebug) {
      debugLog(plat::Logf("parseDataInfoParcel: %v nColumn=%v %+v", nameOf(FLAVOR, uCookedFlavor), nColumn, m));
    }
    const DataTypeInfo& info = dataTypeInfo(m.M_uCookedDataType);
    m.M_sTypeName = info.sTypeName;
    m.m_bHasVarLength = info.bVariableLength;
    m_atColumnScanTypes.push_back(columnScanType(m.M_uCookedDataType, m_bCorvantaValues));
    m_asColumnNames.emplace_back();  // this parcel names no columns
    // The move comes last because the lines above still read m.
    m_aColumnMetadata.push_back(std::move(m));
  }
  return Error();
}

// Works like parseDataInfoParcel, but the columns carry texts of varying length, so every read in
// the loop can fail. When one does, the columns before it are already in the lists.
Error CorvantaRows::parsePrepInfoParcel(uint16_t uFlavor, plat::ByteView abParcel) {
  rowsTraceScope trace(*this, "parsePrepInfoParcel");
  plat::Result<ParcelView> view = viewMetadataParcel(*this, abParcel);
  if (view.err) return view.err;
  const uint16_t uCookedFlavor = uint16_t(uFlavor & ~PARCEL_LONG_FORM_BIT);
  const bool bWide = uCookedFlavor == PCLPREPINFOX;
  const bool bDebug = con().hasDebugLog();

  plat::BeReader r(view.value.abBody);
  uint16_t nSummaries = 0;
  uint16_t nColumns = 0;
  // The first 8 bytes are passed over unread; the two counts of 2 bytes each make up the 12.
  if (!r.skip(8) || !r.u16(nSummaries) || !r.u16(nColumns)) {
    return malformedParcel(*this, uCookedFlavor,
                           plat::Sprintf("its body of %v bytes is shorter than its 12 bytes of counts",
                                         view.value.abBody.size()));
  }
  // Refused before any column is read, and worded as unsupported because the parcel itself is well
  // formed.
  if (nSummaries != 0) return con().makeDriverError(Error(), "Summary items are not supported");

  // The least a column takes: data type, size field, (in the wide flavor)
  // character set and flags, and three empty texts.
  const size_t nMinColumnLength = bWide ? 18 : 10;
  // The minimums are 2 + 8 + 1 + 1 + 6 and 2 + 2 + 6, with 2 bytes for each empty text. Passing
  // this test proves only that the count is plausible, not that the columns fit.
  if (r.remaining() / nMinColumnLength < nColumns) {
    return malformedParcel(*this, uCookedFlavor,
                           plat::Sprintf("%v columns of at least %v bytes each do not fit the %v bytes that follow "
                                         "the counts",
                                         nColumns, nMinColumnLength, r.remaining()));
  }

  for (uint32_t nColumn = 1; nColumn <= nColumns; ++nColumn) {
    columnMetadata m;
    bool bRead = readTypeAndSize(r, bWide, m);
    if (bRead && bWide) {
      uint8_t uFlags = 0;
      bRead = r.u8(m.M_uServerCharsetCode) && r.u8(uFlags);
      // Only the top bit counts: 0x80 gives true, 0x7F false.
      m.M_bCaseSensitive = (uFlags & 0x80) != 0;
    }
    // Here the format comes before the title, the reverse of a statement-information item.
    bRead = bRead && readText(r, m.M_sName) && readText(r, m.M_sFormat) && readText(r, m.M_sTitle);
    if (!bRead) {
      return malformedParcel(*this, uCookedFlavor,
                             plat::Sprintf("column %v of %v runs past the parcel's end", nColumn, nColumns));
    }
    if (bDebug) {
      debugLog(plat::Logf("parsePrepInfoParcel: %v nColumn=%v %+v", nameOf(FLAVOR, uCookedFlavor), nColumn, m));
    }
    // Skipped only after all its fields are read, so that the reader stands at the next column. It
    // enters none of the three lists, yet nColumn counts it, so logged numbers can run ahead of
    // list positions.
    if (isProcedureInputParameter(m.M_uRawDataType)) continue;
    const DataTypeInfo& info = dataTypeInfo(m.M_uCookedDataType);
    m.M_sTypeName = info.sTypeName;
    m.m_bHasVarLength = info.bVariableLength;
    m_atColumnScanTypes.push_back(columnScanType(m.M_uCookedDataType, m_bCorvantaValues));
    m_asColumnNames.push_back(m.M_sName);
    m_aColumnMetadata.push_back(std::move(m));
  }
  return Error();
}

// Walks a chain of items, each a 6-byte header and a body, and sorts what they describe into the
// column lists or m_aParamMetadata. An empty body adds nothing and is no error.
Error CorvantaRows::parseStatementInfoParcel(plat::ByteView abParcel) {
  rowsTraceScope trace(*this, "parseStatementInfoParcel");
  plat::Result<ParcelView> view = viewMetadataParcel(*this, abParcel);
  if (view.err) return view.err;
  const uint16_t uCookedFlavor = view.value.uCookedFlavor;
  const bool bDebug = con().hasDebugLog();

  plat::BeReader r(view.value.abBody);
  uint32_t nColumn = 0;             // for the log only
  uint16_t uColumnContentType = 0;  // content of the last item of layout 1 or 2
  // The loop ends well only exactly at the body's end; 1 to 5 bytes left over are too few for a
  // header and make the parcel malformed.
  while (!r.empty()) {
    uint16_t uLayout = 0;
    uint16_t uContent = 0;
    uint16_t uItemLength = 0;
    plat::ByteView abItem;
    // Taken before the header reads, which move the reader on and would spoil the number in the
    // message.
    const size_t nLeft = r.remaining();
    if (!r.u16(uLayout) || !r.u16(uContent) || !r.u16(uItemLength)) {
      return malformedParcel(*this, uCookedFlavor,
                             plat::Sprintf("%v bytes at its end are too few for an item header", nLeft));
    }
    // Tested before the body is taken, so a summary item gets this error even when its body is cut
    // short.
    if (uContent == kContentRSSummary) return con().makeDriverError(Error(), "Summary items are not supported");
    if (!r.bytes(uItemLength, abItem)) {
      return malformedParcel(*this, uCookedFlavor,
                             plat::Sprintf("a %v item of %v bytes runs past the parcel's end (%v bytes left)",
                                           nameOf(LAYOUT_TYPE, uLayout), uItemLength, r.remaining()));
    }

    const bool bColumnLayout = uLayout == kLayoutFullContent || uLayout == kLayoutLimitedContent;
    if (bColumnLayout) {
      // Numbers restart when the content type changes: items of content 1, 1, 2 are numbered 1, 2,
      // 1.
      nColumn = uContent == uColumnContentType ? nColumn + 1 : 1;
      uColumnContentType = uContent;
    }

    columnMetadata m;
    statementInfoExtras x;
    // The item has a reader of its own, so a field cannot run into the next item, and bytes beyond
    // the known fields are skipped because r already stands past them.
    plat::BeReader ir(abItem);
    bool bRead = true;
    if (uLayout == kLayoutFullContent) {
      bRead = readFullContent(ir, m, x);
    } else if (uLayout == kLayoutLimitedContent) {
      bRead = readLimitedContent(ir, m);
    }
    if (!bRead) {
      return malformedParcel(*this, uCookedFlavor,
                             plat::Sprintf("a %v %v item of %v bytes is too short for its fields",
                                           nameOf(LAYOUT_TYPE, uLayout), nameOf(CONTENT_TYPE, uContent),
                                           uItemLength));
    }
    // Precision and scale are replaced independently, so 128 and 2 become 40 and 2. Other types
    // keep a 128 as sent. This stands before the log line, which therefore shows the replaced
    // values.
    if (m.M_uCookedDataType == TYPE_NUMBER) {
      if (m.M_uPrecision == 128) m.M_uPrecision = 40;
      if (m.M_uScale == 128) m.M_uScale = 0;
    }

    // Logged ahead of the filter below, so items that are then dropped appear too. Column details
    // are added only for the two column layouts, since for others m and x were never filled.
    if (bDebug) {
      const std::string sColumn = bColumnLayout ? plat::Sprintf(" nColumn=%v %+v %+v", nColumn, m, x) : std::string();
      debugLog(plat::Logf("parseStatementInfoParcel: uItemLayoutType=%v-%v uItemContentType=%v-%v%v", uLayout,
                             nameOf(LAYOUT_TYPE, uLayout), uContent, nameOf(CONTENT_TYPE, uContent), sColumn));
    }

    // Estimated times, parameter values and the other layouts are only
    // logged; the end-of-list item ends nothing by itself.
    const bool bDescribesColumn = uContent == 1 || uContent == 2 || uContent == 4 || uContent == 5 || uContent == 6;
    // Content 3, for example, is dropped here even when its fields were read in full. Input
    // parameters are recognized by the raw type code.
    if (!bColumnLayout || !bDescribesColumn || isProcedureInputParameter(m.M_uRawDataType)) continue;

    // The server's own type, when given, decides the type name and the length and precision facts,
    // while the scan type below still follows the cooked type.
    const DataTypeInfo& info = dataTypeInfo(m.M_uServerDataType != 0 ? m.M_uServerDataType : m.M_uCookedDataType);
    m.m_bHasVarLength = info.bVariableLength;
    m.m_bHasPrecScale = info.bPrecisionScale;
    m.M_sTypeName = info.sTypeName;
    // Parameter markers go to their own list without a name or scan type, which keeps the three
    // column lists in step.
    if (uContent == kContentParamMarker) {
      m_aParamMetadata.push_back(std::move(m));
      continue;
    }
    m_atColumnScanTypes.push_back(columnScanType(m.M_uCookedDataType, m_bCorvantaValues));
    // With m_bColumnName set the column's name is used even when empty. Otherwise the AS name
    // wins, then the name, then the title: a column "c1" selected AS "total" is "total", or "c1"
    // with the setting on. An empty title is still pushed, so that each column has an entry.
    if (m_bColumnName) {
      m_asColumnNames.push_back(m.M_sName);
    } else if (!m.M_sAsClauseName.empty()) {
      m_asColumnNames.push_back(m.M_sAsClauseName);
    } else if (!m.M_sName.empty()) {
      m_asColumnNames.push_back(m.M_sName);
    } else {
      m_asColumnNames.push_back(m.M_sTitle);
    }
    m_aColumnMetadata.push_back(std::move(m));
  }
  return Error();
}

}  // namespace corvantasql
