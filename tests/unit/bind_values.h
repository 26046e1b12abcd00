// Bound values and their metadata written out for tests of what the
// driver sends: a column's metadata by type and size, a typed NULL, and a
// row of typed values numbered from 1.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "corvantasql/value/bind_metadata.h"
#include "corvantasql/value/bound_values.h"
#include "corvantasql/value/corvanta_value.h"

namespace bind_values {

inline corvantasql::bindMetadata meta(uint16_t uType, uint64_t uByteCount, uint8_t uPrecision = 0,
                                      uint8_t uScale = 0, uint16_t uDigits = 0, uint16_t uServer = 0) {
  return corvantasql::bindMetadata{uType, uint16_t(uType | 1), uByteCount, uPrecision, uScale, uDigits, uServer};
}

inline corvantasql::CorvantaValue nullOf(uint16_t uType, uint64_t uByteCount) {
  corvantasql::CorvantaValue v;
  v.m_uCookedDataType = uType;
  v.m_uByteCount = uByteCount;
  return v;
}

inline std::vector<corvantasql::NamedValue> rowOf(std::vector<corvantasql::CorvantaValue> a) {
  std::vector<corvantasql::NamedValue> row(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    row[i].nOrdinal = int64_t(i + 1);
    row[i].value = corvantasql::BoundValue(corvantasql::HostValue(std::move(a[i])));
  }
  return row;
}

}  // namespace bind_values
