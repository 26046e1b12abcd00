// The bound-data parcels of a Start message: the data-information parcel
// that describes every parameter once (flavor 71, or 146 in LOB mode), and
// one indicator-data parcel per row of values (flavor 68, or 142 in LOB
// mode): null-indicator bits, most significant bit first, then each value
// behind its length prefix, or the filling of a NULL.
//
// A batch of many rows is laid out in two passes over the rows: the first
// checks every value and adds up the parcel lengths (and, on a Bulkfill
// load session, stops where the request limit is reached), so that the
// message is allocated once; the second writes each parcel straight into
// it. Nothing is allocated per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvantasql/request/batch_fast_path.h"
#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;

// One row of bound values, whether named values (one row, or a converted
// batch) or the bare values of a batch not yet converted.
class boundRow {
 public:
  boundRow() = default;
  boundRow(std::span<const NamedValue> a) : m_pNamed(a.data()), m_n(a.size()) {}
  boundRow(std::span<const HostValue> a) : m_pBare(a.data()), m_n(a.size()) {}

  size_t size() const { return m_n; }
  // The value's record; nullptr when the value is not a CorvantaValue.
  const CorvantaValue* value(size_t i) const {
    return m_pNamed ? m_pNamed[i].value.corvantaValue() : std::get_if<CorvantaValue>(&m_pBare[i]);
  }
  // The kind name of a value that is not a CorvantaValue, for error texts.
  std::string_view kindName(size_t i) const {
    return m_pNamed ? boundKindName(m_pNamed[i].value) : hostKindName(m_pBare[i]);
  }

 private:
  const NamedValue* m_pNamed = nullptr;
  const HostValue* m_pBare = nullptr;
  size_t m_n = 0;
};

// The rows of a batch: the first named value holds them, converted
// (BoundRows) or not (BoundBatch); or rows [nFirst, nEnd) of a batch whose
// rows' bodies are already composed (composedBatch), whose rows are never
// read value by value.
class boundBatch {
 public:
  // An empty view when the value holds no batch.
  explicit boundBatch(const BoundValue& v);
  boundBatch(const composedBatch& c, size_t nFirst, size_t nEnd)
      : m_pComposed(&c), m_nFirst(nFirst), m_nEnd(nEnd) {}
  bool isBatch() const { return m_pRows != nullptr || m_pBatch != nullptr || m_pComposed != nullptr; }
  bool isComposed() const { return m_pComposed != nullptr; }
  const composedBatch* composed() const { return m_pComposed; }
  size_t size() const;
  boundRow row(size_t i) const;
  // The composed body of row i of the view.
  plat::ByteView composedBody(size_t i) const { return m_pComposed->body(m_nFirst + i); }

 private:
  const BoundRows* m_pRows = nullptr;
  const BoundBatch* m_pBatch = nullptr;
  const composedBatch* m_pComposed = nullptr;
  size_t m_nFirst = 0;
  size_t m_nEnd = 0;
};

// --- Data information ---

// The body length of the data-information parcel for these parameters.
size_t dataInfoBodyLength(std::span<const bindMetadata> aBindMetadata, bool bUseLOB);
// Writes the whole parcel (header and body) at p and returns its length.
size_t writeDataInfoParcel(uint8_t* p, std::span<const bindMetadata> aBindMetadata, bool bUseLOB);
// The complete parcel, flavor 71 or (in LOB mode) 146. More than 65535
// parameters cannot be counted in flavor 71: a driver error.
plat::Result<plat::Bytes> composeDataInfoParcel(const CorvantaRows& rows,
                                                std::span<const bindMetadata> aBindMetadata);

// --- Indicator data ---

// The body length of one row's indicator-data parcel, after checking each
// value: a value that is not a CorvantaValue, or a present value longer
// than its length prefix can state, is a driver error naming the parameter
// (and the batch row, when nBatchRow, 1-based, is not 0). A body too large
// for a parcel is an error as well.
plat::Result<uint64_t> dataParcelBodyLength(const corvantaConnection& con, const boundRow& row, size_t nBatchRow);
// Writes the whole parcel at p for a row whose body length the call above
// gave, and returns the parcel's length.
size_t writeDataParcel(uint8_t* p, const boundRow& row, uint64_t uBodyLength, bool bUseLOB);
// The complete parcel of one row, flavor 68 or (in LOB mode) 142.
plat::Result<plat::Bytes> composeDataParcel(const CorvantaRows& rows, const boundRow& row);

// The bytes a sequence of indicator-data parcels takes in a message: each
// row's body length, and the whole, LOB mode's empty end parcels included.
struct dataParcelPlan {
  std::vector<uint32_t> anBodyLength;  // one per row placed
  uint64_t uTotalLength = 0;           // of every parcel placed
  size_t nRowsPlaced = 0;
  bool bStopped = false;  // the budget stopped the walk before the last row
};

// The error of a load session's request whose first row's parcel
// (uParcel bytes) does not fit in the uRemaining bytes it can give its rows,
// told by that row's place in the host's batch as the session holds it.
plat::Error firstRowParcelTooLarge(const corvantaConnection& con, uint64_t uParcel, uint64_t uRemaining);

// The batch walk's first pass over rows [0, n). With bBudget set (a
// Bulkfill load session) a row is placed only while its parcel (header
// included) fits in what remains of uRequestLimit once uReserved bytes are
// kept for the response parcel; the walk stops at the first row that does
// not fit. A first row that alone does not fit is a driver error: leaving
// it out would tell the load that every row was sent.
plat::Result<dataParcelPlan> planDataParcels(const corvantaConnection& con, const boundBatch& batch, bool bUseLOB,
                                             bool bBudget, uint32_t uRequestLimit, uint32_t uReserved);

// The second pass: writes the parcels of the planned rows at p (each
// followed by an empty end parcel in LOB mode) and returns the bytes
// written. Each row's parcel is framed by the composer's TRACE lines when
// the session traces.
size_t writeDataParcels(uint8_t* p, const CorvantaRows& rows, const boundBatch& batch, const dataParcelPlan& plan,
                        bool bUseLOB);

// The same for a batch of composed bodies, appended to ab, whose capacity
// holds them: each byte is written once, where resizing first would zero
// the room the copies then overwrite.
void appendComposedDataParcels(plat::Bytes& ab, const boundBatch& batch, const dataParcelPlan& plan, bool bUseLOB);

}  // namespace corvantasql
