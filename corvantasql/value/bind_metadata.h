// The description of one bound parameter across all rows of a request: the
// type every value of the parameter has, and the largest length, precision,
// scale and interval digits any of them needs. The request composer writes
// the data-information and statement-information parcels from it.
#pragma once

#include <cstdint>
#include <string>

namespace corvantasql {

struct bindMetadata {
  uint16_t m_uCookedDataType = 0;    // 0 until the first value sets it
  uint16_t m_uNullableDataType = 0;  // the cooked code with bit 0 set, as sent
  uint64_t m_uByteCount = 0;         // largest byte count, or the type's fixed value
  uint8_t m_uPrecision = 0;
  uint8_t m_uScale = 0;
  uint16_t m_uIntervalDigits = 0;    // leading-field digits of an interval
  // 0, or the nullable raw code announced for a dataset parameter (513
  // AVRO, 517 CSV); only the typed-parameter conversion sets it.
  uint16_t m_uServerDataType = 0;

  friend bool operator==(const bindMetadata&, const bindMetadata&) = default;
};

// "{type nullable byteCount precision scale digits server}".
void formatValue(std::string& out, const bindMetadata& m, char verb);

}  // namespace corvantasql
