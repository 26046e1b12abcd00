// Reading rows: the parcel cursor's walk through a response, the Continue
// exchange that asks the database for the rest of it, the fake row, the
// hand-over to a Bulkdrain job's export sessions, and the decoding of
// record parcels into values.
//
// A response is read in place: the cursor is a view into the message that
// holds it. A value copies its bytes out of the message (short ones into the
// value itself), so the cursor may move on and the message go away. Only a
// multipart row is joined, into a buffer the rows object keeps from row to
// row.
#include "corvantasql/base/driver_codes.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/result/row_fetch.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvantasql/session/connection.h"
#include "corvantasql/result/fake_result_set.h"
#include "corvantasql/result/record_sink.h"
#include "corvantasql/result/record_walk.h"
#include "corvantasql/result/result_set_export.h"
#include "corvantasql/wire/framing.h"
#include "corvantasql/base/log.h"
#include "corvantasql/result/response_bundle.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/result/rows_trace.h"
#include "corvantasql/value/sql_values.h"
#include "corvantasql/wire/status_parcels.h"
#include "corvantasql/value/value_text.h"
#include "corvantasql/wire/vocab.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// A multipart row's buffer is kept for the next row up to this size.
constexpr size_t kKeptMultipartCapacity = size_t(1) << 20;

// --- Writing values into the caller's slots, reusing what a slot holds ---
//
// A slot is a HostValue (the driver's own readers) or a plat::SqlValue (the
// generic SQL layer); both are variants with the same plain alternatives.

HostValueVariant& variantOf(HostValue& v) { return v; }
plat::SqlValueVariant& variantOf(plat::SqlValue& v) { return v; }

template <typename Slot>
void setNull(Slot& slot) {
  variantOf(slot).template emplace<std::monostate>();
}

template <typename Slot>
void setText(Slot& slot, plat::ByteView ab) {
  const char* p = reinterpret_cast<const char*>(ab.data());
  if (std::string* ps = std::get_if<std::string>(&variantOf(slot))) {
    ps->assign(p, ab.size());
  } else {
    variantOf(slot).template emplace<std::string>(p, ab.size());
  }
}

template <typename Slot>
void setBytes(Slot& slot, plat::ByteView ab) {
  if (plat::Bytes* pb = std::get_if<plat::Bytes>(&variantOf(slot))) {
    pb->assign(ab.begin(), ab.end());
  } else {
    variantOf(slot).template emplace<plat::Bytes>(ab.begin(), ab.end());
  }
}

void fillTyped(CorvantaValue& v, bool bPresent, uint16_t uCookedDataType, uint8_t uScale, uint64_t uByteCount,
               plat::ByteView ab) {
  v.m_err = Error();
  v.m_bPresent = bPresent;
  v.m_uCookedDataType = uCookedDataType;
  v.m_uScale = uScale;
  v.m_uByteCount = uByteCount;
  v.m_abyValue.assignReusing(ab);
}

// A typed value: rebuilt in place in a HostValue slot, and in the SQL
// layer's slot when the record there is held by no one else (the layer
// hands its slots back row after row; a record scanned out by a caller is
// shared and never changed, so a new one takes its place).
void setTyped(HostValue& slot, bool bPresent, uint16_t uCookedDataType, uint8_t uScale, uint64_t uByteCount,
              plat::ByteView ab) {
  CorvantaValue* p = std::get_if<CorvantaValue>(&variantOf(slot));
  if (p == nullptr) p = &variantOf(slot).emplace<CorvantaValue>();
  fillTyped(*p, bPresent, uCookedDataType, uScale, uByteCount, ab);
}

void setTyped(plat::SqlValue& slot, bool bPresent, uint16_t uCookedDataType, uint8_t uScale, uint64_t uByteCount,
              plat::ByteView ab) {
  if (plat::SqlOpaque* pBox = std::get_if<plat::SqlOpaque>(&variantOf(slot))) {
    if (CorvantaValue* p = pBox->getIfUnique<CorvantaValue>()) {
      fillTyped(*p, bPresent, uCookedDataType, uScale, uByteCount, ab);
      return;
    }
  }
  CorvantaValue v;
  fillTyped(v, bPresent, uCookedDataType, uScale, uByteCount, ab);
  slot = plat::SqlOpaque::of(std::string(kCorvantaValueTypeName), std::move(v));
}

// The plain host form of a present value (as AsHostType gives it), written
// into the slot without building a HostValue.
template <typename Slot>
void setHostForm(Slot& slot, uint16_t uCookedDataType, uint8_t uScale, plat::ByteView ab, std::string& sScratch) {
  switch (hostBytesOf(uCookedDataType)) {
    case HostBytes::Bytes: setBytes(slot, ab); return;
    case HostBytes::Text: setText(slot, ab); return;
    case HostBytes::Converted: break;
  }
  CorvantaValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uCookedDataType;
  v.m_uScale = uScale;
  v.m_abyValue = ValueBytes(ab);
  const HostForm h = hostFormOf(v, sScratch);
  switch (h.kind) {
    case HostFormKind::Null: setNull(slot); return;
    case HostFormKind::Bytes: setBytes(slot, h.aby); return;
    case HostFormKind::Float64: slot = h.fFloat; return;
    case HostFormKind::Int8: slot = int8_t(h.nInteger); return;
    case HostFormKind::Int16: slot = int16_t(h.nInteger); return;
    case HostFormKind::Int32: slot = int32_t(h.nInteger); return;
    case HostFormKind::Int64: slot = int64_t(h.nInteger); return;
    case HostFormKind::Text: setText(slot, h.aby); return;
  }
}

bool isCLOBLikeLocator(uint16_t uCookedDataType) {
  return uCookedDataType == TYPE_CLOB_LOCATOR || uCookedDataType == TYPE_XML_LOCATOR ||
         uCookedDataType == TYPE_JSON_LOCATOR;
}

// --- Decoding one record body ---

// The general walk of a record body: onField(i, col, bPresent, abValue) for
// every column in order, with the DEBUG line of each column, and the words
// of a fault. An onField that returns an error ends the walk with it.
template <typename OnField>
struct generalWalk {
  const corvantaConnection& c;
  std::span<const columnMetadata> aColumns;
  OnField& onField;
  const bool bDebug;
  Error err;

  bool column(size_t i, const columnMetadata& col, bool bPresent, size_t nLeft) {
    if (bDebug) {
      debugLog(plat::Logf(
          "Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v uColumnScale=%v bPresent=%v "
          "len(abyColumnValues)=%v",
          i, col.M_uCookedDataType, col.M_uByteCount, col.M_uScale, bPresent, nLeft));
    }
    return true;
  }
  bool field(size_t i, const recordField& f) {
    const plat::ByteView abValue(f.p, f.n);
    if constexpr (std::is_void_v<decltype(onField(i, aColumns[i], f.bPresent, abValue))>) {
      onField(i, aColumns[i], f.bPresent, abValue);
    } else {
      err = onField(i, aColumns[i], f.bPresent, abValue);
      if (err) return false;
    }
    return true;
  }
  void fault(const recordFaultAt& at) {
    switch (at.fault) {
      case recordFault::presenceBits:
        err = c.makeDriverError(Error(),
                                "Malformed record: its %v bytes are too few for the presence bits of %v columns",
                                at.nLeft, aColumns.size());
        return;
      case recordFault::unsupportedType:
        err = c.makeDriverError(Error(), "Column %v unsupported data type %v", at.iColumn + 1,
                                aColumns[at.iColumn].M_uCookedDataType);
        return;
      case recordFault::shortPrefix:
        err = c.makeDriverError(Error(),
                                "Malformed record: column %v (%v) needs a %v-byte length where %v bytes remain",
                                at.iColumn + 1, aColumns[at.iColumn].M_sTypeName, at.nPrefix, at.nLeft);
        return;
      case recordFault::longField:
        err = c.makeDriverError(Error(), "Malformed record: column %v (%v) has %v bytes where %v remain",
                                at.iColumn + 1, aColumns[at.iColumn].M_sTypeName, at.uLength, at.nLeft);
        return;
    }
  }
};

template <typename OnField>
Error walkRecord(const CorvantaRows& rows, plat::ByteView abBody, OnField&& onField) {
  const corvantaConnection& c = rows.con();
  generalWalk<std::remove_reference_t<OnField>> walk{c, rows.m_aColumnMetadata, onField, c.hasDebugLog(), Error()};
  walkRecordFields(walk.aColumns, abBody, walk);
  return std::move(walk.err);
}

template <typename Slot>
Error decodeInto(CorvantaRows& rows, plat::ByteView abBody, std::span<Slot> dest) {
  const corvantaConnection& c = rows.con();
  const size_t nColumns = rows.m_aColumnMetadata.size();
  if (dest.size() < nColumns) {
    return c.makeDriverError(Error(), "A row of %v columns cannot be read into %v values", nColumns, dest.size());
  }
  const bool bTyped = rows.m_bCorvantaValues && rows.m_sExportPathName.empty();
  const bool bExportRules = rows.m_nFileExporterType == 1 || rows.m_fileExporter;
  Error errLocator;
  Error err = walkRecord(rows, abBody, [&](size_t i, const columnMetadata& col, bool bPresent,
                                           plat::ByteView abValue) -> Error {
    const uint16_t uType = col.M_uCookedDataType;
    Slot& slot = dest[i];
    if (!bPresent) {
      if (bTyped) {
        const uint8_t uScale = fetchedValueTakesScale(uType, false) ? col.M_uScale : 0;
        const uint64_t uNullByteCount = dataTypeInfo(uType).uLengthPrefix == 0 ? col.M_uByteCount : 0;
        setTyped(slot, false, uType, uScale, uNullByteCount, plat::ByteView());
      } else {
        setNull(slot);
      }
      return Error();
    }

    if (bExportRules) {
      if (rows.m_nFileExporterType == 1) {
        const bool bRefused = uType == TYPE_BLOB || uType == TYPE_BYTE ||
                              (rows.m_fileExporter && (uType == TYPE_BLOB_LOCATOR || uType == TYPE_VARBYTE ||
                                                       uType == TYPE_LONG_VARBYTE));
        if (bRefused) {
          return c.makeDriverErrorCode(
              Error(), kErrorCSVExportType,
              "Cannot export result set to file %v because a data type of %v (%v) in column %v of the selected "
              "table %v.%v is not supported for CSV exports.",
              rows.m_sExportPathName, col.M_sTypeName, uType, i + 1, col.M_sDatabaseName, col.M_sObjectName);
        }
      }
      if (rows.m_fileExporter && isCLOBLikeLocator(uType)) {
        // The export file gets the large value's text, not its locator. The
        // rest of the row is still read when the text cannot be had.
        plat::Result<std::string> text = rows.fetchClobForExport(abValue, uType, i);
        if (text.err) errLocator = text.err;
        setText(slot, plat::asBytes(text.value));
        return Error();
      }
    }

    const uint8_t uScale = fetchedValueTakesScale(uType, true) ? col.M_uScale : 0;
    if (bTyped) {
      setTyped(slot, true, uType, uScale, 0, abValue);
    } else {
      setHostForm(slot, uType, uScale, abValue, rows.m_sValueScratch);
    }
    return Error();
  });
  if (err) return err;
  return errLocator;
}

// A destination that has records written straight to a sink from their
// bytes, and the SQL layer's slots for the rows that go to it as values.
struct sinkDest {
  recordSink& sink;
  std::span<plat::SqlValue> aSlots;
};

// The fields of a well-formed record, as walkRecord finds them, into
// pFields: false for anything else (a type a record cannot carry, a length
// past the record's end), and walkRecord then finds and words the fault.
struct quickWalk {
  recordField* pFields;
  [[gnu::always_inline]] bool column(size_t, const columnMetadata&, bool, size_t) { return true; }
  [[gnu::always_inline]] bool field(size_t i, const recordField& f) {
    pFields[i] = f;
    return true;
  }
  [[gnu::always_inline]] void fault(const recordFaultAt&) {}
};

bool walkRecordQuickly(const CorvantaRows& rows, plat::ByteView abBody, recordField* pFields) {
  quickWalk walk{pFields};
  return walkRecordFields(rows.m_aColumnMetadata, abBody, walk);
}

// One record body to the sink: its fields as they lie in the body when the
// sink takes them so, else the values as the SQL layer's slots hold them.
Error decodeInto(CorvantaRows& rows, plat::ByteView abBody, sinkDest dest) {
  const bool bExportRules = rows.m_nFileExporterType == 1 || rows.m_fileExporter;
  if (dest.sink.m_bWantsValues || bExportRules) {
    Error err = decodeInto(rows, abBody, dest.aSlots);
    if (!err) dest.sink.writeValues(dest.aSlots);
    return err;
  }
  std::vector<recordField>& aFields = rows.m_aRecordFields;
  if (aFields.size() != rows.m_aColumnMetadata.size()) aFields.resize(rows.m_aColumnMetadata.size());
  const bool bTyped = rows.m_bCorvantaValues && rows.m_sExportPathName.empty();
  const bool bDebug = rows.con().hasDebugLog();
  // Walked and written in one pass by a sink that can.
  if (!bDebug && dest.sink.writeRecordBody(rows, abBody, bTyped)) return Error();
  recordField* pFields = aFields.data();
  // The DEBUG lines of every field, and the words of a fault, come from
  // the full walk.
  if (bDebug || !walkRecordQuickly(rows, abBody, pFields)) {
    Error err = walkRecord(rows, abBody, [pFields](size_t i, const columnMetadata&, bool bPresent, plat::ByteView ab) {
      pFields[i] = recordField{ab.data(), ab.size(), bPresent};
    });
    if (err) return err;
  }
  dest.sink.writeRecord(rows, aFields, bTyped);
  return Error();
}

// --- The rows' steps ---

template <typename Slot>
Error fakeRow(CorvantaRows& rows, std::span<Slot> dest) {
  const size_t nColumns = rows.m_bNoExecute ? 1 : kFakeColumnCount;
  if (dest.size() < nColumns) {
    return rows.con().makeDriverError(Error(), "A row of %v columns cannot be read into %v values", nColumns,
                                      dest.size());
  }
  setText(dest[0], plat::asBytes(rows.m_sNativeSQL));
  if (!rows.m_bNoExecute) {
    dest[1] = int32_t(rows.m_uRequestNumber);
    dest[2] = int32_t(rows.m_uStatementNumber);
    dest[3] = int16_t(rows.m_uActivityType);
    dest[4] = int64_t(rows.m_uActivityCount);
    dest[5] = int32_t(rows.m_uWarningCode);
    setText(dest[6], plat::asBytes(rows.m_sWarningMsg.view()));
    dest[7] = rows.safeMarshal(rows.m_aColumnMetadata);
    dest[8] = rows.safeMarshal(rows.m_aParamMetadata);
  }
  rows.m_nFakeState = 2;
  return Error();
}

Error fakeRow(CorvantaRows& rows, sinkDest dest) {
  Error err = fakeRow(rows, dest.aSlots);
  if (!err) dest.sink.writeValues(dest.aSlots);
  return err;
}

// The parcel at the cursor, which must lie whole within its message.
plat::Result<ParcelView> currentParcel(const CorvantaRows& rows) {
  const plat::ByteView ab = rows.m_abyCurrentParcelHeader.bytes();
  // The common case, a short-form parcel that lies whole within its
  // message, read here; anything else by viewParcel, which words the fault.
  if (ab.size() >= PARCEL_SHORT_HEADER_LENGTH) {
    const uint16_t uFlavor = plat::getU16(ab.data());
    const uint16_t uLength = plat::getU16(ab.data() + 2);
    if ((uFlavor & PARCEL_LONG_FORM_BIT) == 0 && uLength >= PARCEL_SHORT_HEADER_LENGTH && uLength <= ab.size()) {
      plat::Result<ParcelView> whole;
      whole.value.uFlavor = uFlavor;
      whole.value.uCookedFlavor = uFlavor;
      whole.value.nHeaderLength = PARCEL_SHORT_HEADER_LENGTH;
      whole.value.uLength = uLength;
      whole.value.abBody = ab.subspan(PARCEL_SHORT_HEADER_LENGTH, uLength - PARCEL_SHORT_HEADER_LENGTH);
      return whole;
    }
  }
  plat::Result<ParcelView> view = viewParcel(ab);
  if (view.err) {
    view.err = rows.con().makeDriverError(view.err, "Malformed response: the parcel at the cursor cannot be read");
  } else if (view.value.bTruncated) {
    view.err = rows.con().makeDriverError(Error(), "Malformed response: %v parcel of %v bytes runs past the %v bytes received",
                                          nameOf(FLAVOR, view.value.uCookedFlavor), view.value.uLength, ab.size());
  }
  return view;
}

// One row from a record parcel, or from multipart record parcels joined.
// Whether the destination has a slot for every column (before the cursor
// moves); a sink takes any number of columns.
template <typename Slot>
Error checkRoom(const CorvantaRows& rows, std::span<Slot> dest) {
  const size_t nColumns = rows.m_aColumnMetadata.size();
  if (dest.size() < nColumns) {
    return rows.con().makeDriverError(Error(), "A row of %v columns cannot be read into %v values", nColumns,
                                      dest.size());
  }
  return Error();
}
Error checkRoom(const CorvantaRows&, const sinkDest&) { return Error(); }

template <typename Dest>
Error readRecord(CorvantaRows& rows, Dest dest) {
  if (Error err = checkRoom(rows, dest)) return err;
  plat::Result<ParcelView> first = currentParcel(rows);
  if (first.err) return first.err;
  // The body stays valid while its message is held, also when the cursor
  // moves on into the reply to a Continue (only a parcel that ends its
  // message lets the cursor move on to another).
  sharedMessage pHold;
  if (rows.m_abyCurrentParcelHeader.bytes().size() <= first.value.uLength) {
    pHold = rows.m_abyCurrentParcelHeader.message();
  }
  plat::ByteView abBody = first.value.abBody;
  if (Error err = rows.fetchParcelAfter(first.value.uLength)) return err;

  // A record parcel is a whole row: a multipart row right after it is the
  // next row, never a continuation of this one.
  if (first.value.uCookedFlavor == PCLMULTIPARTRECORD &&
      rows.m_abyCurrentParcelHeader.cookedFlavor() == PCLMULTIPARTRECORD) {
    // The parts are appended to one buffer that grows geometrically; the
    // message itself is never changed.
    plat::Bytes& abJoined = rows.m_abyMultipartRow;
    abJoined.assign(abBody.begin(), abBody.end());
    while (rows.m_abyCurrentParcelHeader.cookedFlavor() == PCLMULTIPARTRECORD) {
      plat::Result<ParcelView> part = currentParcel(rows);
      if (part.err) return part.err;
      abJoined.insert(abJoined.end(), part.value.abBody.begin(), part.value.abBody.end());
      if (Error err = rows.fetchParcelAfter(part.value.uLength)) return err;
    }
    abBody = abJoined;
  }
  Error err = decodeInto(rows, abBody, dest);
  if (rows.m_abyMultipartRow.capacity() > kKeptMultipartCapacity) plat::Bytes().swap(rows.m_abyMultipartRow);
  return err;
}

// One step of a fetch: its outcome, or the export block whose cursor the
// fetch goes on with. A peer may send any number of blocks without rows, so
// the blocks are followed in a loop (followBlocks), never a call deeper
// per block.
struct CursorStep {
  CursorStep(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor): an outcome
  explicit CursorStep(std::shared_ptr<CorvantaRows> block) : next(std::move(block)) {}
  Error err;
  std::shared_ptr<CorvantaRows> next;
};

// The end of the response at the cursor: for the control rows of a
// Bulkdrain job, the export sessions' next blocks; otherwise the end of the
// rows.
CursorStep endOfRequest(CorvantaRows& rows, bulkdrainManager* pManager) {
  if (pManager != nullptr) {
    const std::shared_ptr<CorvantaRows> control = pManager->getControlRows();
    const uint32_t uControlStatement = control ? control->m_uStatementNumber : 0;
    if (pManager->getStatementNumber() == uControlStatement) {
      const int nIndexBefore = pManager->getBulkdrainRowsIndex();
      const std::shared_ptr<CorvantaRows> next = pManager->getNextBulkdrainRows();
      if (!next) return ErrEndOfData();
      if (pManager->getBulkdrainRowsIndex() > nIndexBefore) return CursorStep(next);
      // Every session has had its turn: ask for further blocks.
    } else {
      // The control session moved to a new statement.
      pManager->initStatementBlock();
      pManager->initBindMetadata();
      if (Error err = pManager->requestResults()) return err;
    }
    if (pManager->getBlkCount() >= pManager->getBlkNumberReceive()) {
      if (Error err = pManager->receiveResults()) return err;
      if (Error err = pManager->requestResults()) return err;
      std::shared_ptr<CorvantaRows> blockRows = pManager->getBulkdrainRows();
      if (!blockRows) blockRows = pManager->getNextBulkdrainRows();
      if (!blockRows) return ErrEndOfData();
      return CursorStep(std::move(blockRows));
    }
  }
  if (rows.con().hasDebugLog()) debugLog("Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
  return ErrEndOfData();
}

// Next from the cursor of the chosen rows; pManager is the Bulkdrain job of
// the rows that were asked.
template <typename Dest>
CursorStep stepFromCursor(CorvantaRows& rows, bulkdrainManager* pManager, Dest dest) {
  if (rows.m_abyCurrentParcelHeader.empty() || isNoDataWarning(rows.m_uWarningCode)) return ErrEndOfData();
  if (rows.m_abyCurrentParcelHeader.cookedFlavor() == PCLENDMULTIPARTRECORD) {
    if (Error err = rows.fetchNextParcel()) return err;
  }
  const bool bDebug = rows.con().hasDebugLog();
  const uint16_t uFlavor = rows.m_abyCurrentParcelHeader.cookedFlavor();
  switch (uFlavor) {
    case PCLRECORD:
    case PCLMULTIPARTRECORD:
      return readRecord(rows, dest);
    case PCLENDSTATEMENT: {
      if (bDebug) debugLog("Rows.Next: positioned at PCLENDSTATEMENT and setting end of data");
      const plat::Result<uint16_t> next = peekNextCookedParcelFlavor(rows.m_abyCurrentParcelHeader.bytes());
      if (!next.err && next.value == PCLENDREQUEST) {
        if (bDebug) debugLog("Rows.Next: consuming final PCLENDSTATEMENT and advancing to PCLENDREQUEST");
        if (Error err = rows.fetchNextParcel()) return err;
        // A block of a Bulkdrain export ends here; the result set goes on
        // with the next block.
        if (pManager != nullptr) return endOfRequest(rows, pManager);
      } else if (bDebug) {
        debugLog("Rows.Next: remain positioned at PCLENDSTATEMENT because another statement bundle follows");
      }
      return ErrEndOfData();
    }
    case PCLENDREQUEST:
      return endOfRequest(rows, pManager);
    case PCLSTMTSTATUS:
      if (bDebug) debugLog("Rows.Next: positioned at PCLSTMTSTATUS and setting end of data");
      return ErrEndOfData();
    default:
      return rows.con().makeDriverError(Error(), "The Corvanta Database provided unexpected data parcel %v %v",
                                        nameOf(FLAVOR, uFlavor), uFlavor);
  }
}

// Follows the export blocks a step leads to until one gives a row or an
// outcome; each block is held while its cursor is read.
template <typename Dest>
Error followBlocks(CursorStep step, bulkdrainManager* pManager, Dest dest) {
  while (step.next) {
    const std::shared_ptr<CorvantaRows> block = std::move(step.next);
    step = stepFromCursor(*block, pManager, dest);
  }
  return step.err;
}

template <typename Dest>
Error nextFromCursor(CorvantaRows& rows, bulkdrainManager* pManager, Dest dest) {
  return followBlocks(stepFromCursor(rows, pManager, dest), pManager, dest);
}

// A row of a Bulkdrain job whose export sessions read their blocks ahead:
// handed out as values, the SQL layer's or the driver's, or as a record
// sink's bytes.
const recordSink* aheadSink(const std::span<plat::SqlValue>&) { return nullptr; }
const recordSink* aheadSink(const std::span<HostValue>&) { return nullptr; }
const recordSink* aheadSink(const sinkDest& dest) { return &dest.sink; }

Error aheadRow(bulkdrainManager& manager, CorvantaRows& rows, std::span<plat::SqlValue> dest) {
  return manager.nextAheadRow(rows, dest);
}

Error aheadRow(bulkdrainManager& manager, CorvantaRows& rows, sinkDest dest) {
  return manager.nextAheadRecord(rows, dest.sink, dest.aSlots);
}

Error aheadRow(bulkdrainManager& manager, CorvantaRows& rows, std::span<HostValue> dest) {
  std::vector<plat::SqlValue> aValues(std::min(dest.size(), rows.m_aColumnMetadata.size()));
  if (Error err = manager.nextAheadRow(rows, aValues)) return err;
  for (size_t i = 0; i < aValues.size(); ++i) {
    plat::Result<HostValue> v = fromSqlValue(std::move(aValues[i]));
    if (v.err) return v.err;
    dest[i] = std::move(v.value);
  }
  return Error();
}

template <typename Dest>
Error nextRow(CorvantaRows& rows, Dest dest) {
  const bool bTrace = rows.con().hasTraceLog();
  if (bTrace) traceLog(plat::Logf("> enter Rows.Next %v", rows.String()));
  Error err;
  if (rows.m_nFakeState == 1) {
    err = fakeRow(rows, dest);
  } else if (rows.m_nFakeState == 2) {
    err = ErrEndOfData();  // the fake result set has one row
  } else if (rows.m_bulkdrainManager && rows.con().m_params.M_uConnectFunction == 1) {
    // The control session of a Bulkdrain job: its rows come from the
    // export sessions.
    // Rows read ahead are only handed over here, and nothing on that
    // way lets the job go: the rows' own reference is borrowed.
    bulkdrainManager& job = *rows.m_bulkdrainManager;
    Error errChoice;
    if (job.readsAhead(aheadSink(dest), errChoice)) {
      err = aheadRow(job, rows, dest);
    } else if (errChoice) {
      err = std::move(errChoice);
    } else {
      // The one-thread way reads and may end statements: it holds the job
      // of its own.
      const std::shared_ptr<bulkdrainManager> manager = rows.m_bulkdrainManager;
      std::shared_ptr<CorvantaRows> chosen = manager->getBulkdrainRows();
      if (!chosen) chosen = manager->getNextBulkdrainRows();
      // No session holds rows: the job still learns of a move to the next
      // statement, whose blocks it then fetches.
      err = chosen ? nextFromCursor(*chosen, manager.get(), dest)
                   : followBlocks(endOfRequest(rows, manager.get()), manager.get(), dest);
    }
  } else {
    err = nextFromCursor(rows, rows.m_bulkdrainManager.get(), dest);
  }
  if (bTrace) traceLog(plat::Logf("< leave Rows.Next %v err=%v", rows.String(), err));
  return err;
}

// What a walk over the parcel headers of a reply found.
struct parcelWalk {
  size_t nParcels = 0;
  bool bEndRequest = false;  // an end-request parcel is among them
};

// The parcel headers of a reply walked as splitResponseParcels walks them
// (the last parcel may run past the end: its reader finds that), without
// gathering them; nothing for a header splitResponseParcels would refuse.
std::optional<parcelWalk> walkParcelHeaders(plat::ByteView ab) {
  parcelWalk walk;
  size_t nOffset = 0;
  while (nOffset < ab.size()) {
    const size_t nLeft = ab.size() - nOffset;
    if (nLeft < PARCEL_SHORT_HEADER_LENGTH) return std::nullopt;
    const uint8_t* p = ab.data() + nOffset;
    const uint16_t uFlavor = plat::getU16(p);
    size_t nLength = plat::getU16(p + 2);
    size_t nHeader = PARCEL_SHORT_HEADER_LENGTH;
    if ((uFlavor & PARCEL_LONG_FORM_BIT) != 0) {
      if (nLeft < PARCEL_LONG_HEADER_LENGTH) return std::nullopt;
      nHeader = PARCEL_LONG_HEADER_LENGTH;
      nLength = plat::getU32(p + 4);
    }
    if (nLength < nHeader) return std::nullopt;
    ++walk.nParcels;
    if (uint16_t(uFlavor & ~PARCEL_LONG_FORM_BIT) == PCLENDREQUEST) walk.bEndRequest = true;
    if (nLeft <= nLength) break;
    nOffset += nLength;
  }
  return walk;
}

}  // namespace

const char kRecordSinkKind = 0;

plat::Bytes makeContinueMessage(corvantaConnection& con, uint32_t uRequestNumber, uint16_t uFlavor,
                                uint32_t uResponseLimit) {
  uint8_t abLimit[4];
  plat::putU32(abLimit, uResponseLimit);
  const std::array<plat::Bytes, 1> aParcels = {makeParcelEx(false, uFlavor, {plat::ByteView(abLimit)})};
  return con.makeMessage(kClassRequest, kKindContinue, uRequestNumber, aParcels);
}

plat::Bytes makeCancelMessage(corvantaConnection& con, uint32_t uRequestNumber) {
  const std::array<plat::Bytes, 1> aParcels = {makeParcelEx(false, PCLCANCEL, std::span<const plat::ByteView>())};
  return con.makeMessage(kClassRequest, kKindContinue, uRequestNumber, aParcels);
}

void CorvantaRows::endCall() noexcept {
  m_bClosedInCall.store(true);
  if (m_endCall) m_endCall();
}

Error CorvantaRows::endedCallError(const Error& err) const {
  const corvantaConnection& c = con();
  if (m_bClosedInCall.load()) {
    return c.makeDriverError(err ? err : c.makeInterruptError(m_ctxCall.Err(), m_bAbortSent),
                             "The rows were closed while a call on them awaited a reply from the Corvanta Database");
  }
  // A cancel: the context's own error, as the rows a cancel closes give it,
  // unless the exchange met one of its own (the Abort went unanswered).
  return err ? err : m_ctxCall.Err();
}

Error CorvantaRows::fetchNextParcel() {
  rowsTraceScope trace(*this, "fetchNextParcel");
  corvantaConnection& c = con();
  if (m_abyCurrentParcelHeader.empty()) {
    return c.makeDriverError(Error(), "No response is held to read further parcels from");
  }
  plat::Result<ParcelView> current = currentParcel(*this);
  if (current.err) return current.err;
  return moveCursorOn(current.value.uLength);
}

Error CorvantaRows::fetchParcelAfter(size_t uCurrentLength) {
  rowsTraceScope trace(*this, "fetchNextParcel");
  return moveCursorOn(uCurrentLength);
}

Error CorvantaRows::moveCursorOn(size_t uCurrentLength) {
  corvantaConnection& c = con();
  if (m_abyCurrentParcelHeader.bytes().size() > uCurrentLength) {
    m_abyCurrentParcelHeader.skip(uCurrentLength);
    return Error();
  }

  // An export block's reply comes whole: the next block's request is on
  // the wire already, so a Continue here would take that reply for this
  // one's rest.
  if (m_bReceiveOnly && c.m_nBulkdrainReqMsgLen > 0) {
    return c.makeDriverError(Error(), "The reply to a Bulkdrain block request ended with a row before its end: the "
                                      "next block is already requested, so the rest of this one cannot be asked for");
  }
  // The message is used up: the database sends the rest of the response,
  // at most m_uResponseLimit bytes of it, in reply to a Continue.
  const plat::Bytes abRequest = makeContinueMessage(
      c, m_uRequestNumber, keepsResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, m_uResponseLimit);
  // Under the call's context: a close or a cancel ends this exchange (an
  // Abort, whose reply is awaited an Abort reply time) and refuses the
  // next one before it is sent.
  exchangeResult x = c.socketSendAndReceiveContext(c.m_socket.get(), m_ctxCall, abRequest, true, false);
  if (x.bAbortSent) {
    m_bAbortSent = true;
    // The request ended with the Abort: no response is left to cancel.
    if (x.err) m_bFreedSpool = true;
    // An Abort left unanswered took the session: the calls after it say
    // that it was lost, and why.
    if (x.err && !c.m_socket && !c.m_errSocketLost) {
      c.m_errSocketLost = c.makeDriverErrorCode(x.err, kErrorLostConnection, "Lost connection to the Corvanta Database");
    }
  }
  if (m_ctxCall.Done()) return endedCallError(x.err);
  if (x.err) return x.err;
  if (Error err = processMessageSuccessOrError(c, x.abReply, false)) return err;

  // Shared from the connection's pool, so that the next reply is received
  // into this one's buffer once the rows let go of it.
  const sharedMessage pReply = c.m_receiveBuffers->share(std::move(x.abReply));
  const plat::ByteView abParcels = plat::ByteView(*pReply).subspan(MESSAGE_HEADER_LENGTH);
  if (!c.hasDebugLog() && !c.hasTraceLog()) {
    if (const std::optional<parcelWalk> walk = walkParcelHeaders(abParcels); walk && walk->nParcels > 0) {
      if (walk->bEndRequest && !keepsResponse()) m_bFreedSpool = true;
      m_abyCurrentParcelHeader = parcelCursor(pReply, abParcels);
      return Error();
    }
  }
  // Split into its parcels, for their DEBUG lines or for the words of a
  // fault.
  plat::Result<responseParcels> split = splitResponseParcels(c, pReply, abParcels);
  if (split.err) return split.err;
  if (split.value.empty()) {
    return c.makeDriverError(Error(), "Malformed response: the reply to a Continue request holds no parcel");
  }
  if (c.hasDebugLog()) debugLogParcelHeaders("fetchNextParcel", split.value.m_aViews);
  processEndRequest(split.value.m_aViews);
  m_abyCurrentParcelHeader = split.value.cursorAt(0);
  return Error();
}

Error CorvantaRows::Next(std::span<HostValue> dest) { return nextRow(*this, dest); }

Error CorvantaRows::Next(std::span<plat::SqlValue> dest) { return nextRow(*this, dest); }

Error CorvantaRows::NextTo(plat::SqlRowSink& sink, std::span<plat::SqlValue> aSlots) {
  recordSink* pSink = asRecordSink(sink);
  if (pSink == nullptr) return SqlDriverRows::NextTo(sink, aSlots);
  // The common step, a record parcel that lies whole within its message
  // and is not its last, read here: the cursor only moves past it, as
  // readRecord moves it. Every other step (and every step with DEBUG or
  // TRACE lines on, the fake row, a Bulkdrain job's rows) takes nextRow.
  const plat::ByteView ab = m_abyCurrentParcelHeader.bytes();
  if (ab.size() > PARCEL_SHORT_HEADER_LENGTH && plat::getU16(ab.data()) == PCLRECORD && m_nFakeState == 0 &&
      !m_bulkdrainManager && !isNoDataWarning(m_uWarningCode)) {
    const size_t nLength = plat::getU16(ab.data() + 2);
    const corvantaConnection& c = con();
    if (nLength >= PARCEL_SHORT_HEADER_LENGTH && nLength < ab.size() && !c.hasDebugLog() && !c.hasTraceLog()) {
      m_abyCurrentParcelHeader.skip(nLength);
      return decodeInto(*this, ab.subspan(PARCEL_SHORT_HEADER_LENGTH, nLength - PARCEL_SHORT_HEADER_LENGTH),
                        sinkDest{*pSink, aSlots});
    }
  }
  return nextRow(*this, sinkDest{*pSink, aSlots});
}

Error CorvantaRows::decodeRecordBody(plat::ByteView abBody, std::span<HostValue> dest) {
  return decodeInto(*this, abBody, dest);
}

plat::Result<std::string> CorvantaRows::fetchClobForExport(plat::ByteView abyLocator, uint16_t uCookedDataType,
                                                           size_t) {
  // Only a request with an export file reads locators for their text, and
  // the export that made the file asks for it on the session.
  resultSetExport* pExport = getResultSetExport();
  if (pExport == nullptr) {
    return {std::string(), con().makeDriverError(Error(), "A result set cannot be exported to a file")};
  }
  return pExport->fetchLocatorText(*this, abyLocator, uCookedDataType);
}

}  // namespace corvantasql
