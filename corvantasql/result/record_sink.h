// A writer of fetched rows that takes each record's fields as they lie in
// the response: the rows hand it the bytes of every field, and it writes
// them out in its own form, with no value built in between. Rows that are
// not plain records (the fake row, a CSV export's rows) and rows read for a
// sink that asks for them go to it as the SQL layer's values instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/bytes.h"
#include "platform/sql_driver.h"

namespace corvantasql {

class CorvantaRows;
class recordSink;

// Rows written on another thread, ahead of the fetch that hands them out,
// into a buffer of the writer's own, in the form of the sink that made it
// (recordSink::makeAheadWriter). A writer belongs to one thread at a time.
class aheadRowWriter {
 public:
  virtual ~aheadRowWriter() = default;
  // A new writer of the same form with an empty buffer.
  virtual std::unique_ptr<aheadRowWriter> clone() const = 0;
  // Where rows are written: each row's bytes are appended to bytes().
  virtual recordSink& sink() = 0;
  virtual plat::ByteView bytes() const = 0;
  // Drops the bytes and keeps the memory for the next rows.
  virtual void clear() = 0;
  // Whether a row could not be written (its memory ran out), and what
  // that is reported as.
  virtual bool failed() const = 0;
  virtual plat::Error failure() const = 0;
};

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

  // A writer of rows in this sink's form for a thread that reads rows
  // ahead, or null when this sink cannot take rows written ahead.
  virtual std::unique_ptr<aheadRowWriter> makeAheadWriter() const { return nullptr; }

  // One row written ahead by a writer of this kind (its bytes in the
  // writer's form), appended as this sink would have written it; false
  // when the sink cannot take it.
  virtual bool writeAheadRow(const aheadRowWriter& /*writer*/, plat::ByteView /*abRow*/) { return false; }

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
