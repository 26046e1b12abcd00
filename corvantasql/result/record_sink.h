// A writer of fetched rows that takes each record's fields as they lie in
// the response: the rows hand it the bytes of every field, and it writes
// them out in its own form, with no value built in between. Rows that are
// not plain records (the fake row, a CSV export's rows) and rows read for a
// sink that asks for them go to it as the SQL layer's values instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class CorvantaRows;

// One field of a record: its bytes (without their length prefix) and
// whether the column is present. A NULL column's bytes are what the record
// carried for it (zeros of the column's width, or nothing).
struct recordField {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool bPresent = false;
};

// The address that marks a sink as a recordSink (plat::SqlRowSink::m_pKind).
extern const char kRecordSinkKind;

class recordSink : public plat::SqlRowSink {
 public:
  recordSink() { m_pKind = &kRecordSinkKind; }

  // One record of the rows' current result set: a field per column of
  // rows.m_aColumnMetadata, in column order. bTyped: the rows hand out
  // typed values (else their plain host forms). The fields are readable
  // only during the call.
  virtual void writeRecord(const CorvantaRows& rows, std::span<const recordField> aFields, bool bTyped) = 0;

  // One record of the rows' current result set as its body (presence bits,
  // then the fields), walked and written in one pass when the sink can:
  // false when it wrote nothing, and the record's fields are then found
  // the usual way (which words any fault) and go to writeRecord. Never
  // asked while DEBUG lines are on.
  virtual bool writeRecordBody(const CorvantaRows& /*rows*/, plat::ByteView /*abBody*/, bool /*bTyped*/) {
    return false;
  }

  // Set when the sink wants every row as values (writeValues), for
  // example to log each of them.
  bool m_bWantsValues = false;

 protected:
  ~recordSink() = default;
};

// The sink as a recordSink, or null when it is of another kind.
inline recordSink* asRecordSink(plat::SqlRowSink& sink) {
  return sink.m_pKind == &kRecordSinkKind ? static_cast<recordSink*>(&sink) : nullptr;
}

}  // namespace corvantasql
