// Composing the Start message of a 100,000-row batch, per row, against a
// baseline measured in the same run: copying the same value bytes, each
// behind a two-byte length, into a buffer reserved beforehand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/request/request_message.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"

using namespace corvantasql;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRows = 100000;
constexpr int kRounds = 15;

// The four values follow the column order of aMeta in main, so the two must change together.
// Ordinals count from 1: the integer is 1, the NULL is 4.
std::vector<NamedValue> makeRow(size_t i) {
  std::vector<NamedValue> row(4);
  row[0].value = BoundValue(HostValue(NewCorvantaValueInteger(int32_t(i))));
  row[1].value = BoundValue(HostValue(NewCorvantaValueVarchar("customer name " + std::to_string(i))));
  row[2].value = BoundValue(HostValue(NewCorvantaValueFloat(double(i) * 0.5)));
  // Only the type and width are set here; no value bytes are given.
  CorvantaValue null;
  null.m_uCookedDataType = TYPE_BIGINT;
  null.m_uByteCount = 8;
  row[3].value = BoundValue(HostValue(null));
  for (size_t k = 0; k < row.size(); ++k) row[k].nOrdinal = int64_t(k + 1);
  return row;
}

// The fastest round is the one least disturbed by other work. The list must not be empty, since
// the end iterator would be dereferenced; kRounds guarantees that here.
double best(const std::vector<double>& a) { return *std::min_element(a.begin(), a.end()); }

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "start_message_bench");
  while (args.next()) args.unknown();
  BoundRows batch;
  batch.aRows.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) batch.aRows.push_back(makeRow(i));
  // The whole batch is bound as one value with ordinal 1, not as one value per row.
  std::vector<NamedValue> aValues(1);
  aValues[0].nOrdinal = 1;
  aValues[0].value = BoundValue(std::move(batch));
  // The rows were moved into aValues, so the baseline has to read them from there and not from
  // batch.
  const BoundRows& rowsIn = std::get<BoundRows>(aValues[0].value);
  std::vector<bindMetadata> aMeta = {{496, 497, 4, 0, 0, 0, 0}, {448, 449, 32, 0, 0, 0, 0},
                                     {480, 481, 8, 0, 0, 0, 0}, {600, 601, 8, 0, 0, 0, 0}};

  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  CorvantaRows rows;
  rows.m_con = pCon;
  rows.m_sNativeSQL = "INSERT INTO t VALUES (?, ?, ?, ?)";
  rows.m_uResponseLimit = 1 << 20;
  rows.m_bProcessingBatchRequest = true;

  std::vector<double> aCompose, aCopy;
  size_t nMessage = 0, nCopied = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    // The result lives until the round ends, so freeing it falls outside both timings.
    plat::Result<plat::Bytes> m = composeStartMessage(rows, aValues, aMeta, true);
    auto t1 = Clock::now();
    if (m.err) {
      std::printf("error: %s\n", m.err.text().c_str());
      return 1;
    }
    nMessage = m.value.size();
    // Nanoseconds per row: a round of 10 ms over 100,000 rows gives 100.
    aCompose.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kRows);

    // The baseline: the values' bytes copied once, with a length each.
    t0 = Clock::now();
    // Allocating the buffer counts as part of the baseline. It has the message's size, so the copy
    // relies on the message being no shorter than the values plus two bytes each.
    plat::Bytes ab(nMessage);
    uint8_t* q = ab.data();
    for (const auto& row : rowsIn.aRows) {
      for (const NamedValue& nv : row) {
        const CorvantaValue* v = nv.value.corvantaValue();
        plat::putU16(q, uint16_t(v->m_abyValue.size()));
        q += 2;
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes. Such a value leaves just its two-byte length of 0.
        if (!v->m_abyValue.empty()) std::memcpy(q, v->m_abyValue.data(), v->m_abyValue.size());
        q += v->m_abyValue.size();
      }
    }
    t1 = Clock::now();
    nCopied = size_t(q - ab.data());
    aCopy.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kRows);
  }
  std::printf("start message of %zu rows: %zu bytes (baseline copied %zu)\n", kRows, nMessage, nCopied);
  std::printf("compose  %.1f ns/row\n", best(aCompose));
  std::printf("copy     %.1f ns/row\n", best(aCopy));
  // The two minima may come from different rounds.
  std::printf("ratio    %.2f\n", best(aCompose) / best(aCopy));
  return 0;
}
