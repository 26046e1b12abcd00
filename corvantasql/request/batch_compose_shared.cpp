// The one-go way's shared checks: the request, each column's settled
// metadata, and the first pass over host rows, on as many threads as asked.
#include "corvantasql/request/batch_compose_shared.h"

#include <new>

#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/value/value_text.h"

namespace corvantasql::oneGo {

namespace {

bool isPaddedType(uint16_t uCode) {
  return uCode == TYPE_CHAR || uCode == TYPE_BYTE || isTimeTextType(uCode) || uCode == TYPE_DECIMAL;
}

// The record the general way makes of a value this way takes.
CorvantaValue recordOf(const HostValue& h, const plainValue& p) {
  switch (p.uType) {
    case TYPE_INTEGER: return NewCorvantaValueInteger(*std::get_if<int32_t>(&h));
    case TYPE_BIGINT: return NewCorvantaValueBigint(*std::get_if<int64_t>(&h));
    case TYPE_FLOAT: return NewCorvantaValueFloat(*std::get_if<double>(&h));
    case TYPE_VARCHAR: return NewCorvantaValueVarchar(plat::asText(p.ab));
    case TYPE_VARBYTE: return NewCorvantaValueVarbyte(p.ab);
    default: return *std::get_if<CorvantaValue>(&h);
  }
}

// First pass over rows [nBegin, nEnd): every value is one this way takes,
// each row is n values wide, and each parameter keeps one type, one scale,
// and for a date or time text one length. Only reads the rows.
bool learnValueRange(const BoundBatch& batch, size_t nBegin, size_t nEnd, size_t n, bool bSendSIP,
                     learnedRange& out) {
  out.aColumns.assign(n, column{});
  out.anNulls.assign(n, 0);
  out.anLeading.assign(n, 0);
  for (size_t r = nBegin; r < nEnd; ++r) {
    const std::vector<HostValue>& row = batch.aRows[r];
    if (row.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      const HostValue& h = row[i];
      column& c = out.aColumns[i];
      if (h.isNull()) {
        ++(c.uType != 0 ? out.anNulls[i] : out.anLeading[i]);
        continue;
      }
      const plainValue p = classify(h, bSendSIP);
      if (p.uType == 0 || !notePresent(c, p.uType, p.ab.size(), p.uScale, r)) return false;
    }
  }
  return true;
}

}  // namespace

bool settleColumn(const CorvantaRows& rows, const HostValue& first, size_t i, size_t nRows, size_t nNulls, column& c,
                  bindMetadata& m) {
  static const escParamDataTypeMetadata kNone;
  const bool bSendSIP = rows.m_bSendSIP;
  // The general way's first row makes a NULL a VARCHAR NULL; each later
  // NULL takes its parameter's type as it then stands.
  auto foldNull = [&](bindMetadata& md) -> bool {
    CorvantaValue v = newCorvantaBoundNull(md.m_uCookedDataType, md.m_uPrecision, md.m_uIntervalDigits, md.m_uScale,
                                           md.m_uByteCount);
    if (validateCorvantaValue(rows, v, i)) return false;
    bindMetadata after = md;
    setBindMetadata(rows, v, after, 1, i, kNone);
    return after == md;  // a later NULL changes nothing
  };
  if (c.uType == 0 || c.nFirst > 0) {
    CorvantaValue v0 = NewCorvantaNullVarchar();
    if (validateCorvantaValue(rows, v0, i)) return false;
    setBindMetadata(rows, v0, m, 0, i, kNone);
    if (nRows > 1 && !foldNull(m)) return false;
  }
  if (c.uType == 0) {
    c.uType = TYPE_VARCHAR;
  } else {
    const CorvantaValue v = recordOf(first, classify(first, bSendSIP));
    if (v.CookedDataType() != c.uType || validateCorvantaValue(rows, v, i)) return false;
    if (c.nFirst > 0 && c.uType != TYPE_VARCHAR) {
      // The NULLs before it take its type, and the metadata starts anew.
      const CorvantaValue lead = newCorvantaBoundNull(c.uType, 0, 0, v.Scale(), v.ByteCount());
      c.uLeadingFill = lead.ByteCount();
      m = bindMetadata{};
    }
    setBindMetadata(rows, v, m, c.nFirst, i, kNone);
    // Only the longest text or byte array adds to what the first value
    // set: every other value of the parameter describes itself alike.
    if (c.uType == TYPE_VARCHAR || c.uType == TYPE_VARBYTE) {
      m.m_uByteCount = std::max(m.m_uByteCount, c.uMaxByteCount);
    }
    if (nNulls > 0 && !foldNull(m)) return false;
  }
  c.uPrefix = dataTypeInfo(c.uType).uLengthPrefix;
  const CorvantaValue later =
      newCorvantaBoundNull(m.m_uCookedDataType, m.m_uPrecision, m.m_uIntervalDigits, m.m_uScale, m.m_uByteCount);
  c.uNullFill = later.ByteCount();
  if (c.nFirst == 0 || c.uType == TYPE_VARCHAR) c.uLeadingFill = c.uNullFill;
  if (isPaddedType(c.uType)) {
    c.uNullFill = std::max(c.uNullFill, m.m_uByteCount);
    c.uLeadingFill = std::max(c.uLeadingFill, m.m_uByteCount);
  }
  if (c.uPrefix != 0) c.uLeadingFill = c.uNullFill = c.uPrefix;
  c.uMaxValue = std::max({c.uMaxValue, c.uNullFill, c.uLeadingFill});
  return true;
}

bool takesOneGo(const CorvantaRows& rows) {
  const corvantaConnection& con = rows.con();
  // The general way writes log lines of its own, applies declared types,
  // and serves the other session kinds and the receive-only request.
  return !con.hasDebugLog() && !con.hasTraceLog() && rows.m_mapParameterDataTypes.empty() && !rows.m_bReceiveOnly &&
         sessionKindOf(con.m_params.M_sPartition) == sessionKind::ordinary;
}

CorvantaValue timeTextValue(uint8_t uTag, std::string_view s) {
  switch (uTag) {
    case kTagDate: return NewCorvantaValueDateANSI(s);
    case kTagTime: return NewCorvantaValueTime(s);
    case kTagTimeWithTimeZone: return NewCorvantaValueTimeWithTimeZone(s);
    case kTagTimestamp: return NewCorvantaValueTimestamp(s);
    default: return NewCorvantaValueTimestampWithTimeZone(s);
  }
}

bool readNumber(std::string_view s, streamValue& v) {
  v.number = ParseCorvantaValueNumber(s);
  if (!v.number.Valid() || v.number.Err() || v.number.CookedDataType() != TYPE_NUMBER) return false;
  v.ab = v.number.m_abyValue.view();
  // Longer forms than a NUMBER holds are refused by the general way.
  if (v.ab.size() >= 20) return false;
  v.uType = TYPE_NUMBER;
  return true;
}

HostValue hostValueAt(const hostBindStream& stream, const uint8_t* p) {
  streamReader in(stream, p);
  const uint8_t uTag = in.tag();
  std::string_view s;
  switch (uTag) {
    case kTagInt: {
      int32_t n = 0;
      (void)in.int32(n);
      return n;
    }
    case kTagLong: {
      int64_t n = 0;
      (void)in.int64(n);
      return n;
    }
    case kTagDouble: {
      uint64_t u = 0;
      (void)in.bits64(u);
      return std::bit_cast<double>(u);
    }
    default: break;
  }
  (void)in.counted(s);
  switch (uTag) {
    case kTagString: return std::string(s);
    case kTagBytes: return plat::Bytes(s.begin(), s.end());
    case kTagNumber: return ParseCorvantaValueNumber(s);
    default: return timeTextValue(uTag, s);
  }
}

// Every present value of a range agrees with the range's first in type and
// scale (and length, for a date or time text), so comparing the firsts
// compares them all.
bool foldRange(learnedRange& acc, const learnedRange& next) {
  for (size_t i = 0; i < acc.aColumns.size(); ++i) {
    column& a = acc.aColumns[i];
    const column& b = next.aColumns[i];
    if (b.uType == 0) {
      // NULLs only: after acc's first value, if it has one.
      if (a.uType != 0) acc.anNulls[i] += next.anLeading[i];
      continue;
    }
    if (a.uType == 0) {
      a = b;
      acc.anNulls[i] = next.anNulls[i];
      continue;
    }
    if (!notePresent(a, b.uType, b.uMaxByteCount, b.uScale, b.nFirst)) return false;
    acc.anNulls[i] += next.anLeading[i] + next.anNulls[i];
  }
  return true;
}

// First pass over host rows: every value is one this way takes, each row
// is as wide as the first, and each parameter keeps one type, one scale,
// and for a date or time text one length. Only reads the rows. With
// nThreads above 1, a batch of at least nMinRowsPerThread rows a thread is
// read in as many ranges at once, one on this thread, and what each found
// is folded in row order: the outcome is the one reading in one go gives.
bool learnValues(const BoundBatch& batch, bool bSendSIP, std::vector<column>& aColumns, std::vector<size_t>& anNulls,
                 size_t nThreads, size_t nMinRowsPerThread) {
  const size_t nRows = batch.aRows.size();
  if (nRows == 0) return false;
  const size_t n = batch.aRows[0].size();
  if (n == 0 || n > kMaxBoundValues) return false;
  const size_t nRanges = std::max<size_t>(1, std::min(nThreads, nRows / std::max<size_t>(nMinRowsPerThread, 1)));
  std::vector<learnedRange> aRanges(nRanges);
  // Taken by each range's reader: 1 read and taken, 0 declined; a reader
  // that ran out of memory declines, as reading in one go would.
  std::vector<char> abTaken(nRanges, 0);
  auto read = [&](size_t j) {
    try {
      abTaken[j] = learnValueRange(batch, nRows * j / nRanges, nRows * (j + 1) / nRanges, n, bSendSIP, aRanges[j]);
    } catch (const std::bad_alloc&) {
      abTaken[j] = 0;
    }
  };
  runJobs(nRanges, read, [](size_t) { return true; });
  for (size_t j = 0; j < nRanges; ++j) {
    if (!abTaken[j]) return false;
    if (j > 0 && !foldRange(aRanges[0], aRanges[j])) return false;
  }
  aColumns = std::move(aRanges[0].aColumns);
  anNulls = std::move(aRanges[0].anNulls);
  return true;
}

}  // namespace corvantasql::oneGo
