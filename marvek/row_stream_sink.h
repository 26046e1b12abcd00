// The fetch path's writer of the row stream: each record's fields go from
// the response's bytes straight into the host's row stream, through one
// writer per column chosen once per result set from the column's type and
// scale, the form of the values (typed or plain) and the byte order. The
// stream is the one serializeRow writes from the SQL layer's slots, byte
// for byte; rows that come as slots (the fake row, export rows, rows read
// with DEBUG lines) are written by serializeRow itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvantasql/result/record_sink.h"
#include "marvek/host_memory.h"
#include "marvek/value_stream.h"

namespace corvantasql {

class rowStreamSink;
struct columnMetadata;

// How a column's fields are written: straight into the row for the common
// types, through the scratch text (writeConverted) for the rest.
enum class columnWrite : uint8_t {
  bytes,      // B: the field's bytes
  text,       // the field's bytes under the column's text tag
  converted,  // the value's text form, made in the scratch text
  int1,       // I: BYTEINT, SMALLINT, INTEGER widened with their sign
  int2,
  int4,
  bigint,     // L: 8 bytes (big-endian form) or decimal text (little-endian)
  float8,     // D: the IEEE pattern
  decimal,    // DECIMAL as text, written digit pair by digit pair (up to 8 bytes)
  date,       // integer DATE as "YYYY-MM-DD"
};

// One column's writer: the field's bytes to the row stream.
struct columnWriter {
  columnWrite kind = columnWrite::converted;
  uint16_t uType = 0;        // the column's cooked data type
  uint8_t uColumnScale = 0;  // the column's scale, as the writer was chosen for it
  uint8_t uScale = 0;        // the scale the value is read with
  uint8_t uTextTag = 0;      // the tag of a text made of the value
};

// The writers of a result set's columns, kept with the rows handle from
// call to call and chosen again when the columns, the form of the values
// or the byte order change.
struct rowStreamPlan {
  std::vector<columnWriter> m_aWriters;
  bool m_bTyped = false;
  bool m_bLittleEndian = false;
  // Bytes a row may take beyond its fields' bytes: per column the longest
  // tag, count and text made of a value, plus the terminator (all a row of
  // no columns takes).
  size_t m_nRowSlack = 1;
  // The bytes a row of the last batch took on average, to take a batch's
  // room ahead; 0 before the first batch.
  size_t m_nBatchRowBytes = 0;
};

class rowStreamSink final : public recordSink {
 public:
  // Rows are appended to out. fnDebug: the DEBUG line writer when DEBUG
  // lines are on (every row then comes as values and is written by
  // serializeRow with its lines).
  rowStreamSink(HostBlock& out, rowStreamPlan& plan, bool bLittleEndian, DebugLineFn fnDebug);

  void writeRecord(const CorvantaRows& rows, std::span<const recordField> aFields, bool bTyped) override;
  void writeValues(std::span<const plat::SqlValue> aValues) override;
  bool writeRecordBody(const CorvantaRows& rows, plat::ByteView abBody, bool bTyped) override;
  // Rows written ahead: into a block of the writer's own, by a sink of this
  // byte order and a copy of this plan, without DEBUG lines (none is made
  // while they are on).
  std::unique_ptr<aheadRowWriter> makeAheadWriter() const override;
  bool writeAheadRow(const aheadRowWriter& writer, plat::ByteView abRow) override;

  // Whether the heap ran out while a row was written: the block then holds
  // a part of that row, and no further row is written.
  bool outOfMemory() const { return m_bOutOfMemory; }

  // Room for n more bytes of the row stream, or null (out of memory).
  uint8_t* room(size_t n) {
    uint8_t* p = m_out.room(n);
    if (p == nullptr) fail();
    return p;
  }
  void advance(size_t n) { m_out.advance(n); }
  std::string& scratch() {
    if (m_pScratch == nullptr) m_pScratch = &threadScratch();
    return *m_pScratch;
  }

 private:
  bool planFits(const CorvantaRows& rows, bool bTyped) const;
  template <bool LE>
  void writeFields(std::span<const recordField> aFields, size_t n);
  template <bool LE>
  bool writeBody(const std::vector<columnMetadata>& aColumns, plat::ByteView abBody);
  void makePlan(const CorvantaRows& rows, bool bTyped);
  void fail() {
    m_bOutOfMemory = true;
    m_bFull = true;
  }

  HostBlock& m_out;
  rowStreamPlan& m_plan;
  const bool m_bLittleEndian;
  const DebugLineFn m_fnDebug;
  bool m_bOutOfMemory = false;
  // Texts made of values: the thread's, kept from call to call, looked up
  // at the first such text of a call.
  static std::string& threadScratch();
  std::string* m_pScratch = nullptr;
  // The writer whose rows were last found of this sink's form.
  const aheadRowWriter* m_pCheckedWriter = nullptr;
};

}  // namespace corvantasql
