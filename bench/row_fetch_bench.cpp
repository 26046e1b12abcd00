// Row fetch speed: 100,000 rows of ten mixed columns (INTEGER, BIGINT, a
// short and a 48-byte VARCHAR, DECIMAL(10,2), FLOAT, CHAR(8), an integer
// DATE, SMALLINT and a VARCHAR that is NULL in every other row) read from
// one canned response with Next, as typed values and as plain host values,
// into one row of slots reused from row to row. The baseline is a copy of
// the same response bytes in the same run. Heap allocations are counted by
// replacing the global operator new. The same rows are also read into the
// generic SQL layer's values.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"
#include "corvantasql/wire/vocab.h"
#include "platform/bytes.h"

namespace {
std::atomic<uint64_t> g_nAllocations{0};
}

void* operator new(std::size_t n) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace corvantasql;

namespace {

constexpr size_t kRows = 100000;
constexpr size_t kColumns = 10;

columnMetadata column(uint16_t uType, uint64_t uByteCount, uint8_t uScale = 0) {
  columnMetadata c;
  c.M_uRawDataType = uint16_t(uType + 1);
  c.M_uCookedDataType = uType;
  c.M_uByteCount = uByteCount;
  c.M_uScale = uScale;
  c.M_sTypeName = std::string(dataTypeInfo(uType).sTypeName);
  return c;
}

std::vector<columnMetadata> columns() {
  return {column(496, 4),  column(600, 8),    column(448, 20), column(448, 64), column(484, 8, 2),
          column(480, 8),  column(452, 8),    column(752, 4),  column(500, 2),  column(448, 20)};
}

void put(plat::Bytes& ab, uint64_t u, int nBytes) {
  for (int i = nBytes - 1; i >= 0; --i) ab.push_back(uint8_t(u >> (8 * i)));
}

void putText(plat::Bytes& ab, const std::string& s) {
  put(ab, s.size(), 2);
  ab.insert(ab.end(), s.begin(), s.end());
}

void putParcel(plat::Bytes& ab, uint16_t uFlavor, const plat::Bytes& abBody) {
  put(ab, uFlavor, 2);
  put(ab, abBody.size() + 4, 2);
  ab.insert(ab.end(), abBody.begin(), abBody.end());
}

// The body of a response: the records, the end of the statement and of the
// request.
plat::Bytes response() {
  plat::Bytes ab;
  plat::Bytes abRecord;
  for (size_t r = 0; r < kRows; ++r) {
    abRecord.clear();
    const bool bNull = r % 2 == 1;
    abRecord.push_back(0x00);
    abRecord.push_back(bNull ? 0x40 : 0x00);  // column 10
    put(abRecord, r, 4);
    put(abRecord, r * 1000003, 8);
    putText(abRecord, "name-" + std::to_string(r));
    std::string sLong = "a description of row " + std::to_string(r);
    sLong.resize(48, '.');
    putText(abRecord, sLong);
    put(abRecord, r * 7, 8);
    double f = double(r) / 3;
    uint64_t u;
    std::memcpy(&u, &f, 8);
    put(abRecord, u, 8);
    const std::string sChar = "CODE" + std::to_string(r % 10000);
    abRecord.insert(abRecord.end(), sChar.begin(), sChar.end());
    abRecord.resize(abRecord.size() + (8 - sChar.size()), ' ');
    put(abRecord, 1240101 + r % 28, 4);
    put(abRecord, r % 30000, 2);
    if (bNull) {
      put(abRecord, 0, 2);
    } else {
      putText(abRecord, std::string("x").append(std::to_string(r)));
    }
    putParcel(ab, 10, abRecord);
  }
  putParcel(ab, 11, {0x00, 0x01});
  putParcel(ab, 12, {0x00, 0x00});
  return ab;
}

using bench::best;

struct Outcome {
  size_t nRows = 0;
  uint64_t nAllocations = 0;
};

template <typename Slot>
Outcome fetchAll(CorvantaRows& rows, const std::shared_ptr<const plat::Bytes>& pBody, std::vector<Slot>& dest) {
  plat::Result<responseParcels> split = splitResponseParcels(rows.con(), pBody, *pBody);
  rows.m_abyCurrentParcelHeader = split.value.cursorAt(0);
  Outcome o;
  const uint64_t nBefore = g_nAllocations.load();
  for (;;) {
    plat::Error err = rows.Next(dest);
    if (err) {
      if (!err.is(ErrEndOfData())) std::printf("%s\n", err.text().c_str());
      break;
    }
    ++o.nRows;
  }
  o.nAllocations = g_nAllocations.load() - nBefore;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "row_fetch_bench");
  while (args.next()) args.unknown();
  const auto pBody = std::make_shared<const plat::Bytes>(response());
  std::printf("response: %zu rows, %zu bytes\n", kRows, pBody->size());

  plat::Bytes abCopy(pBody->size());
  const double dCopy = best(7, [&] {
    std::memcpy(abCopy.data(), pBody->data(), pBody->size());
    if (abCopy[0] != (*pBody)[0]) std::printf("?\n");
  });
  std::printf("%-28s %8.2f ms  %12.0f rows/s\n", "baseline: copy", dCopy * 1e3, kRows / dCopy);

  const auto measure = [&](const char* sName, bool bTyped, auto slot) {
    auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
    CorvantaRows rows;
    rows.m_con = pCon;
    rows.m_aColumnMetadata = columns();
    rows.m_bCorvantaValues = bTyped;
    std::vector<decltype(slot)> dest(kColumns);
    fetchAll(rows, pBody, dest);  // warm: the slots take their kinds
    Outcome o;
    const double d = best(7, [&] { o = fetchAll(rows, pBody, dest); });
    std::printf("%-28s %8.2f ms  %12.0f rows/s  ratio to copy %6.1f  %.2f allocations/row\n", sName, d * 1e3,
                o.nRows / d, d / dCopy, double(o.nAllocations) / double(o.nRows));
  };
  measure("Next, typed values", true, HostValue());
  measure("Next, host values", false, HostValue());
  // The SQL layer's own values: a typed value is a new shared record each.
  measure("Next, SQL layer typed", true, plat::SqlValue());
  measure("Next, SQL layer plain", false, plat::SqlValue());
  return 0;
}
