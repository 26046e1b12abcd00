// The bind benches' batch: the fetch benchmark's ten columns (INTEGER,
// BIGINT, DECIMAL(12,2), FLOAT, two VARCHARs of varied length, DATE,
// TIMESTAMP(6), SMALLINT and a VARCHAR, with NULLs) as the host's
// bind-value stream in the big-endian form. pg_bind_bench makes the same
// values as texts; keep the two in step.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "marvek/value_stream.h"
#include "platform/bytes.h"

namespace bench {

inline std::string rpad(std::string s, size_t n, std::string_view sFill) {
  if (s.size() >= n) return s.substr(0, n);
  while (s.size() < n) s += sFill.substr(0, n - s.size());
  return s;
}

inline plat::Bytes bindStream(size_t nRows) {
  using namespace corvantasql;
  plat::Bytes ab;
  char ac[64];
  for (size_t k = 0; k < nRows; ++k) {
    const int64_t i = int64_t(k);
    serializeInt(ab, int32_t(i), false);
    serializeLong(ab, i * 1000003, false);
    if (i % 11 == 5) {
      serializeNull(ab);
    } else {
      std::snprintf(ac, sizeof ac, "%lld.%02lld", (long long)(i * 7 / 100), (long long)(i * 7 % 100));
      serializeNumber(ab, ac, false);
    }
    if (i % 7 == 3) serializeNull(ab);
    else serializeDouble(ab, double(i) / 3, false);
    serializeString(ab, "name-" + std::to_string(i), false);
    serializeString(ab, rpad("row " + std::to_string(i) + " ", size_t(8 + i * 37 % 80), "abcdefgh"), false);
    const int nDay = int(i % 9000);
    std::snprintf(ac, sizeof ac, "%04d-%02d-%02d", 2000 + nDay / 360, 1 + nDay / 30 % 12, 1 + nDay % 28);
    serializeDate(ab, ac, false);
    const int64_t nMs = i * 1001;
    std::snprintf(ac, sizeof ac, "2020-%02d-%02d %02d:%02d:%02d.%06d", int(1 + nMs / 86400000 / 28 % 12),
                  int(1 + nMs / 86400000 % 28), int(nMs / 3600000 % 24), int(nMs / 60000 % 60), int(nMs / 1000 % 60),
                  int(nMs % 1000 * 1000));
    serializeTimestamp(ab, ac, false);
    serializeInt(ab, int32_t(i % 30000), false);
    if (i % 3 == 0) serializeNull(ab);
    else serializeString(ab, "tag" + std::to_string(i % 1000), false);
    serializeTerminator(ab);
  }
  serializeTerminator(ab);
  return ab;
}

}  // namespace bench
