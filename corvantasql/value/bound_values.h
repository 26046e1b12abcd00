// Bound values as the generic SQL layer hands them to the driver: a list of
// named values, each a host value, one of the layer's nullable records or
// raw bytes, or, in the first slot of a batch request, a whole batch or a
// chunk of CSV rows. The driver accepts every value unchanged; the bind
// validation turns them into CorvantaValue records in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvantasql/value/bind_stream.h"
#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/host_value.h"
#include "platform/bytes.h"

namespace corvantasql {

// The generic layer's nullable records: the value counts only when Valid.
// They are bound as values of one row; a batch holds plain host values.
struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
};
struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
};
struct NullString {
  std::string String;
  bool Valid = false;
};
// The generic layer's raw-bytes type: bound like a byte array.
struct RawBytes {
  plat::Bytes ab;
};

struct NamedValue;
class BoundValue;
struct composedBatch;

// Many rows of host values for one statement, bound in the first slot: the
// rows as the binding layer reads them from the bind-value stream, moved in
// without a copy; or, for an ordinary request, the stream itself still
// undecoded (aRows empty until decodeBatch); or, for a load session's
// request, rows whose bodies are composed already (pComposed, borrowed,
// aRows empty), all of which the request is lent.
struct BoundBatch {
  std::vector<std::vector<HostValue>> aRows;
  std::optional<hostBindStream> stream = std::nullopt;
  const composedBatch* pComposed = nullptr;
};
// Rows of named values holding CorvantaValue records: a chunk of a CSV
// file as the file importer binds it, and a batch once it is converted.
struct BoundRows {
  std::vector<std::vector<NamedValue>> aRows;

  // Defined below NamedValue: a named value holds a BoundValue, which may
  // hold rows of named values, so nothing that needs NamedValue complete
  // may be made before it is.
  BoundRows();
  explicit BoundRows(std::vector<std::vector<NamedValue>> a);
  BoundRows(const BoundRows&);
  BoundRows(BoundRows&&) noexcept;
  BoundRows& operator=(const BoundRows&);
  BoundRows& operator=(BoundRows&&) noexcept;
  ~BoundRows();
};

using BoundValueVariant = std::variant<HostValue, NullInt64, NullFloat64, NullString, RawBytes, BoundBatch, BoundRows>;

class BoundValue : public BoundValueVariant {
 public:
  using BoundValueVariant::BoundValueVariant;
  using BoundValueVariant::operator=;
  BoundValue() : BoundValueVariant(HostValue()) {}

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  // The record, when the value is a CorvantaValue; nullptr otherwise.
  CorvantaValue* corvantaValue() {
    HostValue* p = std::get_if<HostValue>(this);
    return p ? std::get_if<CorvantaValue>(p) : nullptr;
  }
  const CorvantaValue* corvantaValue() const {
    const HostValue* p = std::get_if<HostValue>(this);
    return p ? std::get_if<CorvantaValue>(p) : nullptr;
  }
};

struct NamedValue {
  std::string sName;      // empty: parameters are bound by position
  int64_t nOrdinal = 0;   // 1-based position
  BoundValue value;
};

inline BoundRows::BoundRows() = default;
inline BoundRows::BoundRows(std::vector<std::vector<NamedValue>> a) : aRows(std::move(a)) {}
inline BoundRows::BoundRows(const BoundRows&) = default;
inline BoundRows::BoundRows(BoundRows&&) noexcept = default;
inline BoundRows& BoundRows::operator=(const BoundRows&) = default;
inline BoundRows& BoundRows::operator=(BoundRows&&) noexcept = default;
inline BoundRows::~BoundRows() = default;

// The name of the value's kind, as error texts and log lines show it: the
// host value's name (hostKindName), or "NullInt64", "NullFloat64",
// "NullString", "RawBytes", "batch", "rows".
std::string_view boundKindName(const BoundValue& v);

}  // namespace corvantasql
