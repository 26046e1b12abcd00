// Batch validation speed: 100,000 rows of six parameters (integers, a
// float, a short text, a NULL and a DECIMAL record), and the same with
// CHAR texts and DECIMAL scales that the final pass pads and rescales,
// against a deep copy of the same batch in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_common.h"
#include "corvantasql/request/bound_value_validation.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/result/rows.h"
#include "corvantasql/request/statement.h"

using namespace corvantasql;

namespace {

constexpr size_t kRows = 100000;

template <typename T>
HostValue hv(T v) {
  return HostValue(std::move(v));
}

std::vector<std::vector<HostValue>> plainBatch() {
  std::vector<std::vector<HostValue>> aRows(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    const uint8_t abDecimal[8] = {0, 0, 0, 0, 0, 0, uint8_t(r >> 8), uint8_t(r)};
    aRows[r] = {hv(int32_t(r)), hv(int64_t(r) * 7), hv(double(r) / 3), hv(std::string("customer-") + std::to_string(r)),
                hv(std::monostate()), hv(NewCorvantaValueDecimal(plat::ByteView(abDecimal, 8), 2))};
  }
  return aRows;
}

std::vector<std::vector<HostValue>> paddedBatch() {
  std::vector<std::vector<HostValue>> aRows(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    const uint8_t abDecimal[4] = {0, 0, uint8_t(r >> 8), uint8_t(r)};
    aRows[r] = {hv(NewCorvantaValueChar(std::string(1 + r % 10, 'c'))),
                hv(NewCorvantaValueDecimal(plat::ByteView(abDecimal, 4), uint8_t(r % 3)))};
  }
  return aRows;
}

using bench::best;

void run(const char* sName, const std::vector<std::vector<HostValue>>& aBatch) {
  auto pCon = std::make_shared<corvantaConnection>();  // counted, as rows hold it
  CorvantaRows rows;
  rows.m_con = pCon;
  rows.m_bSendSIP = true;

  const double dCopy = best(5, [&] {
    std::vector<std::vector<HostValue>> aCopy = aBatch;
    if (aCopy.size() != kRows) std::printf("?\n");
  });
  const double dValidate = best(5, [&] {
    std::vector<NamedValue> a(1);
    a[0].value = BoundBatch{aBatch};
    deferredLobTokens tokens;
    auto res = validateBatchValues(rows, a, tokens);
    if (res.err) std::printf("%s\n", res.err.text().c_str());
  });
  std::printf("%-28s copy %8.2f ms  copy+validate %8.2f ms  ratio %.2f  (%.0f ns/row)\n", sName, dCopy * 1e3,
              dValidate * 1e3, dValidate / dCopy, (dValidate - dCopy) * 1e9 / kRows);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "bind_validation_bench");
  while (args.next()) args.unknown();
  run("100k rows x 6 parameters", plainBatch());
  run("100k rows CHAR+DECIMAL pad", paddedBatch());
  return 0;
}
