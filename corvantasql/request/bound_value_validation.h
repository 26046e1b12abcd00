// Bound-value validation: before a request's Start message is composed, the
// values bound to its parameter markers become CorvantaValue records,
// checked against the database's limits and described by one bindMetadata
// per parameter. Values too long to travel inline wait in the session's
// deferred-LOB registry and travel as a 4-byte token until the database
// elicits them.
//
// Three shapes of input: one row (validateBindValues), a batch of rows for
// one statement, which must end with one type per parameter across all
// rows (validateBatchValues), and a chunk of rows read from a CSV file
// (validateImportedFileValues). Converted values replace the input in
// place: each named value of a row; the first named value of a batch, which
// then holds the converted rows (BoundRows); the records inside a chunk.
// On failure the error is returned and the metadata is not to be used.
#pragma once

#include <cstdint>
#include <vector>

#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/param_typing.h"
#include "platform/error.h"

namespace corvantasql {

class CorvantaRows;
class corvantaConnection;

// Inline limits: longer texts, XML and JSON, and longer byte arrays, are
// deferred; no bound value is longer than 65535 bytes, or 255 bytes for a
// type with a one-byte length prefix; at most 65535 values per row.
inline constexpr uint64_t kMaxInlineTextBytes = 32000;
inline constexpr uint64_t kMaxInlineByteArrayBytes = 64000;
inline constexpr size_t kMaxBoundValues = 65535;

// The deferred-LOB tokens one request registered. The registry owns the
// bytes until they are taken out, so a request that fails, is cancelled or
// ends without the database asking for all of them removes its tokens
// again; without that the session would keep the bytes until it closes.
class deferredLobTokens {
 public:
  void record(int32_t nToken) { m_anTokens.push_back(nToken); }
  const std::vector<int32_t>& tokens() const { return m_anTokens; }
  bool empty() const { return m_anTokens.empty(); }
  // Takes every recorded token out of the connection's registry (a token
  // already elicited is simply absent) and forgets them.
  void removeAll(corvantaConnection& con);

 private:
  std::vector<int32_t> m_anTokens;
};

// The deferred form of a type: 448 VARCHAR -> 420, 688 VARBYTE -> 404,
// 852 XML -> 856, 880 JSON -> 888; every other code itself.
uint16_t deferredLobDataType(uint16_t uCookedDataType);
// 404, 420, 856 and 888.
bool isDeferredLobType(uint16_t uCookedDataType);
// Precision of a DECIMAL of that many bytes: 1 -> 2, 2 -> 4, 4 -> 9,
// 8 -> 18, 16 -> 38; 0 for any other length.
uint8_t decimalPrecisionFromByteCount(uint64_t uByteCount);

// Every token registered on the way is recorded in `tokens`, also when the
// operation fails.
plat::Result<std::vector<bindMetadata>> validateBindValues(CorvantaRows& rows, std::vector<NamedValue>& aValues,
                                                           deferredLobTokens& tokens);
// aValues[0] holds a BoundBatch; on return it holds the converted rows
// (BoundRows of named values, ordinals 1..n), with ordinal 1 and no name.
// Each converted row has room for nSpareSlots more values, so that a caller
// that appends its own values to every row does not move each row again.
plat::Result<std::vector<bindMetadata>> validateBatchValues(CorvantaRows& rows, std::vector<NamedValue>& aValues,
                                                            deferredLobTokens& tokens, size_t nSpareSlots = 0);
// The same, leaving the converted rows bare: aValues[0] then holds a
// BoundBatch whose every value is a CorvantaValue, with no name and ordinal
// per value (80 bytes a value instead of 128), converted in the same walk
// with the same values, metadata, errors and log lines.
plat::Result<std::vector<bindMetadata>> validateBatchValuesBare(CorvantaRows& rows, std::vector<NamedValue>& aValues,
                                                                deferredLobTokens& tokens, size_t nSpareSlots = 0);
// aValues[0] holds a BoundRows chunk of CorvantaValue records, every row as
// long as the first.
plat::Result<std::vector<bindMetadata>> validateImportedFileValues(CorvantaRows& rows,
                                                                   std::vector<NamedValue>& aValues,
                                                                   deferredLobTokens& tokens);

// The per-value check of type and length; iParam is 0-based.
Error validateCorvantaValue(const CorvantaRows& rows, const CorvantaValue& v, size_t iParam);
// Folds one value into its parameter's metadata (0-based indexes).
void setBindMetadata(const CorvantaRows& rows, const CorvantaValue& v, bindMetadata& m, size_t iRow, size_t iParam,
                     const escParamDataTypeMetadata& declared);

}  // namespace corvantasql
