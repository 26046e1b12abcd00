// The Start message of a request: its parcels chosen by the session kind
// and the rows object's per-request options, the options parcel, the
// statement-information parcel that describes bound parameters when the
// database takes one, and the composition of the whole message, which is
// laid out once in a buffer sized beforehand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;
class boundRow;
class boundBatch;

// The response parcel of a Bulkfill load session: 65104 bytes.
inline constexpr uint16_t kLoadSessionResponseLimit = 65104;

// The session kinds, by the "partition" parameter (any case).
enum class sessionKind {
  ordinary,
  bulkfillLoad,     // "BULKFILL"
  bulkdrainExport,  // "EXPORT"
};
sessionKind sessionKindOf(std::string_view sPartition);

// The options body: always 21 bytes, of which the first nSent go out.
struct optionsBody {
  std::array<uint8_t, 21> m_ab{};
  size_t m_nSent = 0;
  plat::ByteView sent() const { return plat::ByteView(m_ab.data(), m_nSent); }
};
// Filled from the rows object's options and its connection's configuration.
optionsBody composeOptionsParcel(const CorvantaRows& rows);

// The statement-information parcel (flavor 169): one item per parameter,
// then the end item. The empty end parcel (170) that follows it in the
// message is not part of it.
size_t statementInfoBodyLength(std::span<const bindMetadata> aBindMetadata);
size_t writeStatementInfoParcel(uint8_t* p, std::span<const bindMetadata> aBindMetadata);
plat::Bytes composeStatementInfoParcel(const CorvantaRows& rows, std::span<const bindMetadata> aBindMetadata);

// The bytes of a Start message body besides its indicator-data parcels
// (those of a request whose values, when bValues is set, the metadata
// describes): what every segment of a batch carries besides its rows.
uint64_t startMessageFixedLength(const CorvantaRows& rows, std::span<const bindMetadata> aBindMetadata, bool bValues);
// The bytes one row takes in a Start message: its indicator-data parcel,
// and in LOB mode the end parcel after it. The row's values are checked as
// the composer checks them (nBatchRow, 1-based, names the row; 0 for none).
plat::Result<uint64_t> startMessageRowLength(const corvantaConnection& con, const boundRow& row, size_t nBatchRow,
                                             bool bUseLOB);

// The Start message of the request, its 52 header bytes left for the
// connection to stamp (makeMessageInPlace). Sets the connection's
// m_nBulkfillCurrentRow for a batch: 0, or on a Bulkfill load session the
// number of rows that fitted when not all did. With bLayOut clear (a
// receive-only request, which sends nothing) the same checks and counts are
// made and no message is built.
//
// Errors: a value that is not a CorvantaValue or too long for its length
// prefix, rows whose length differs from the parameters described, a row
// too large for one parcel, a first load-session row that does not fit the
// request limit, a message larger than a header can state, and a message
// body larger than the request limit (m_uRequestLimit, when not 0).
plat::Result<plat::Bytes> composeStartMessage(CorvantaRows& rows, std::span<const NamedValue> aValues,
                                              std::span<const bindMetadata> aBindMetadata, bool bLayOut);
// The same for rows of a composed batch (a view over composedBatch).
plat::Result<plat::Bytes> composeStartMessage(CorvantaRows& rows, const boundBatch& composed,
                                              std::span<const bindMetadata> aBindMetadata, bool bLayOut);

// A load session's rows laid out in the memory of their message
// (composedBatch::bLaidOut) when this request can be sent from there: a
// load session's request in plain (not multipart) parcels. nullptr
// otherwise, and for anything but such rows; composeStartMessage then
// copies them.
const composedBatch* laidOutLoadRows(const CorvantaRows& rows, const boundBatch& batch);
// The Start message of such a request, in the rows' own memory, its header
// bytes cleared for the connection to stamp: the rows placed are those
// composeStartMessage places, with the same m_nBulkfillCurrentRow and the
// same errors; only the response parcel is written behind them, the rows
// neither copied nor moved. The message is valid until the rows are laid
// out again.
plat::Result<std::span<uint8_t>> composeLaidOutStartMessage(CorvantaRows& rows, const composedBatch& laid);

}  // namespace corvantasql
