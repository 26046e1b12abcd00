// Names of the numbers met on the wire (message kinds and classes, parcel
// flavors, activity types) and the one table of facts per data type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace corvantasql {

// The message class, kinds and parcel flavors that more than one part of
// the driver writes or reads.
inline constexpr uint8_t kClassRequest = 1;
inline constexpr uint8_t kKindAssign = 1;
inline constexpr uint8_t kKindConnect = 3;
inline constexpr uint8_t kKindConfig = 10;
inline constexpr uint8_t kKindSSO = 12;
inline constexpr uint16_t kFlavorFailure = 9;
inline constexpr uint16_t kFlavorConfigResp = 43;
inline constexpr uint16_t kFlavorError = 49;
inline constexpr uint16_t kFlavorGtwConfig = 165;
// The limited-content layout of a statement-information item.
inline constexpr uint16_t kLayoutLimitedContent = 2;
// The statement status that reports an error.
inline constexpr int kStatementStatusError = 549;
// The longest response row that fits the ordinary row form; longer rows
// need the big-rows form on both sides.
inline constexpr uint32_t kBigRowsThreshold = 64768;  // 0xFD00

// Name tables, indexed by the number they name. A number beyond the end or
// with an empty entry is named "unknown" by nameOf.
extern const std::span<const std::string_view> MESSAGE_KIND;   // 16 entries
extern const std::span<const std::string_view> MESSAGE_CLASS;  // 3 entries
extern const std::span<const std::string_view> FLAVOR;         // 216 entries, by cooked flavor
extern const std::span<const std::string_view> ACTIVITY;       // 251 entries

std::string_view nameOf(std::span<const std::string_view> aTable, uint64_t uNumber);

// "<kind> <class>" of a message of at least 52 bytes; empty otherwise.
std::string MessageTitle(plat::ByteView abMessage);

// Whether a statement of this activity type answers with a messages
// result set.
bool messagesResultSet(uint32_t uActivityType);

struct DataTypeInfo {
  uint8_t uLengthPrefix;   // bytes of length before a value: 0, 1, 2 or 8
  bool bVariableLength;
  bool bPrecisionScale;
  bool bBindable;
  std::string_view sTypeName;  // "unknown" for a code not in the table
};

// Facts of a cooked data-type code (the type code lowered by 500 when it is
// 900 or more, with its two low bits cleared).
const DataTypeInfo& dataTypeInfo(uint16_t uCookedDataType);

}  // namespace corvantasql
